#pragma once

#include "components/main_window/page.h"

namespace sonvik::components::main_window {

// A section whose page is still to come: its heading only.
class StandInPage : public SectionPage {
public:
    StandInPage(PageHost& host, const QString& title);
};

}  // namespace sonvik::components::main_window
