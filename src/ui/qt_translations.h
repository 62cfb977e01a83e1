#pragma once

class QTranslator;

namespace sonvik::ui {

// Qt's own texts (file dialogs, the context menu of text fields, standard buttons) in the
// language of the program's own texts, which are Chinese whatever the locale says. The
// translator belongs to the application; nullptr when the distribution's Qt translations
// are not installed, and the texts stay English.
QTranslator* install_qt_translations();

}  // namespace sonvik::ui
