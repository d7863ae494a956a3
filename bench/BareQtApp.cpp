// The comparison point of the start-up benchmark: a Qt Widgets application on the offscreen
// platform that starts, runs its event loop once and ends.
#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    return QApplication::exec();
}
