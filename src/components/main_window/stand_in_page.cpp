#include "components/main_window/stand_in_page.h"

#include <QVBoxLayout>

namespace sonvik::components::main_window {

StandInPage::StandInPage(PageHost& host, const QString& title) : SectionPage(host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_section(section_heading(title), new QWidget()));
}

}  // namespace sonvik::components::main_window
