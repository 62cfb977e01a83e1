/*
 * Loads Qt's base Chinese catalogue from Qt's own translations folder and installs it; the
 * application object must exist first, or nothing is loaded.
 */
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "logger.h"

namespace sonvik::ui {

QTranslator* install_qt_translations() {
    auto* application = QCoreApplication::instance();
    if (!application)
        return nullptr;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(application);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        // The application would otherwise keep the unused translator as its child until it is
        // destroyed.
        delete translator;
        logger::Target{"sonvik::ui"}.warn("未找到 Qt 的中文翻译（{}），标准对话框将显示英文",
                                          folder.toStdString());
        return nullptr;
    }
    return translator;
}

}  // namespace sonvik::ui
