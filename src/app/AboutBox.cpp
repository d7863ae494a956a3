// The About box over QDialog.
#include "app/AboutBox.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>

#include "app/TrayImages.h"
#include "common/Branding.h"
#include "common/CorUtils.h"

namespace lark {

// The window itself, defined here so that QDialog stays out of the header. The labels are members
// as well as children of the window: they are destroyed before the QDialog base and leave its
// child list then, so Qt does not delete them a second time.
class TAboutBox::TWindow : public QDialog
{
public:
    TWindow()
        : QDialog(nullptr,
                  Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint
                      | Qt::WindowCloseButtonHint | Qt::WindowTitleHint),
          FImage(this), FLabel(this)
    {
        setWindowTitle(QString::fromStdString(ProductName));
        setWindowIcon(ProgramIcon());
        setFixedSize(500, 300);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, Qt::white);
        setPalette(colours);
        // The picture fills the fixed client area exactly, and the text label, made after it, is
        // drawn on top.
        FImage.setGeometry(0, 0, 500, 300);
        FImage.setPixmap(AboutBackground());
        FLabel.setGeometry(255, 88, 233, 104);
        FLabel.setAlignment(Qt::AlignVCenter | Qt::AlignHCenter);
        FLabel.setWordWrap(true);
        QFont font = FLabel.font();
        font.setPixelSize(13);
        FLabel.setFont(font);
        FLabel.setText(QString::fromStdString(AboutText()));
        // Clicks on the picture and the text reach the window, which closes.
        FImage.setAttribute(Qt::WA_TransparentForMouseEvents);
        FLabel.setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        event->accept();
        // Ends the exec() in ShowModal, which ignores the result code.
        done(QDialog::Rejected);
    }

private:
    QLabel FImage;
    QLabel FLabel;
};

TAboutBox::TAboutBox() : FWindow(std::make_unique<TWindow>()) { }

// Stands here because the unique_ptr can delete TWindow only where that type is complete.
TAboutBox::~TAboutBox() = default;

void TAboutBox::ShowModal()
{
    // Without a primary screen the window keeps its place. On a 1920 x 1080 screen at the origin
    // the centres are (959, 539) and (249, 149), so the box moves to (710, 390).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        FWindow->move(screen->geometry().center() - FWindow->rect().center());
    FWindow->exec();
    FWindow->hide();
}

QDialog& TAboutBox::Window()
{
    return *FWindow;
}

std::string TAboutBox::AboutText()
{
    return ProductName + "\n" + GetFileVersionText() + "\n\n" + CompanyName + "\n" + WebSite;
}

} // namespace lark
