// The floor of a Qt 6 Widgets start: an application object and one empty top-level window, shown,
// then the event loop. The desktop start-up benchmark times its exec to its first mapped window
// beside the program's.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(640, 480);
    window.show();
    return QApplication::exec();
}
