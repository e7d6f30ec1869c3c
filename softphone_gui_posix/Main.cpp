#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window("softphone");
    window.show();
    return QApplication::exec();
}
