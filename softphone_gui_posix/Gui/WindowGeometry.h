// Where the main window opens: where the user left it. The window's geometry is kept under "geometry"
// in the regular INI settings store (Services/Storage/QSettingsStorageService.h) as the toolkit's
// saved-geometry bytes.
//
// Thread: the GUI thread, while the SDK runs (the store is one of its services). Without the store
// both log "QSettingsStorageService is not available" at Error and do nothing else.
#pragma once

class QWidget;

namespace Rurezizer {

inline constexpr char windowGeometryKey[] = "geometry";

// The stored geometry when there is one the window takes; otherwise the window keeps its size,
// centred on the available area of its screen.
void restoreWindowGeometry(QWidget& window);
// Stores the window's geometry; a failed save is logged by the store.
void saveWindowGeometry(const QWidget& window);

} // namespace Rurezizer
