/*
 * Builds a section page from a heading with the given title and an empty body widget.
 */
#include "components/main_window/stand_in_page.h"

#include <QVBoxLayout>

namespace sonvik::components::main_window {

StandInPage::StandInPage(PageHost& host, const QString& title) : SectionPage(host) {
    set_body(section_heading(title), new QWidget());
}

}  // namespace sonvik::components::main_window
