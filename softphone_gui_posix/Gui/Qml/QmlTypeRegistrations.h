// The application's QML module "Tarvento" 1.0 (documents say "import Tarvento 1.0"): it has no plugin
// and no type file; its native types are registered with the QML type registry by registerQmlTypes,
// which start-up calls before the application object, and so before any QML engine, exists.
//
// Registrations are process-wide and never undone. A registration the engine refuses (a name clash,
// say) is not looked at: start-up goes on, and a document that uses the type fails to load.
//
// Thread: the start-up thread.
#pragma once

namespace Rurezizer {

inline constexpr char qmlModuleUri[] = "Tarvento";
inline constexpr int qmlModuleMajorVersion = 1;
inline constexpr int qmlModuleMinorVersion = 0;

// The text the engine reports when a document tries to create one of the enumeration holders.
inline constexpr char qmlEnumerationOnlyReason[] = "Can't be created because this is an enum";

// Registers every type of the module. Only the first call registers; later calls do nothing, so
// that no name is ever registered twice.
void registerQmlTypes();

} // namespace Rurezizer
