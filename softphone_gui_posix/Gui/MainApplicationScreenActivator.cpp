#include "Gui/MainApplicationScreenActivator.h"

namespace {

MainApplicationScreenActivator* current = nullptr;

} // namespace

MainApplicationScreenActivator* MainApplicationScreenActivator::instance() noexcept {
    return current;
}

void MainApplicationScreenActivator::setInstance(MainApplicationScreenActivator* activator) noexcept {
    current = activator;
}

bool MainApplicationScreenActivator::activate() {
    if (current == nullptr)
        return false;
    current->bringApplicationToFront();
    return true;
}
