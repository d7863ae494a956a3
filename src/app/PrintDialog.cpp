// The print dialog over Qt's QPrintDialog.
#include "app/PrintDialog.h"

#include <QApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QString>

namespace lark {

namespace {

std::int32_t DuplexCode(QPrinter::DuplexMode mode)
{
    switch (mode) {
    case QPrinter::DuplexNone:
        return 1;
    case QPrinter::DuplexLongSide:
        return 2;
    case QPrinter::DuplexShortSide:
        return 3;
    case QPrinter::DuplexAuto:
        break;
    }
    return 0;
}

} // namespace

std::optional<TPrintDialogChoice> ShowQtPrintDialog(const std::string& printerName)
{
    // Without a screen nobody could answer the dialog: it counts as cancelled.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr
        || QGuiApplication::platformName() == QLatin1String("offscreen"))
        return std::nullopt;

    QPrinter printer(QPrinter::HighResolution);
    const QString name = QString::fromStdString(printerName);
    if (!name.isEmpty() && !QPrinterInfo::printerInfo(name).isNull())
        printer.setPrinterName(name);
    QPrintDialog dialog(&printer);
    // "Print to file" names no queue of the spooler, so it cannot be the job's printer.
    if (dialog.exec() != QDialog::Accepted || printer.outputFormat() != QPrinter::NativeFormat)
        return std::nullopt;

    TPrintDialogChoice choice;
    choice.PrinterName = printer.printerName().toStdString();
    const QPageLayout layout = printer.pageLayout();
    choice.PaperName = layout.pageSize().key().toStdString();
    choice.Duplex = DuplexCode(printer.duplex());
    choice.Orientation = layout.orientation() == QPageLayout::Landscape ? 1 : 0;
    return choice;
}

} // namespace lark
