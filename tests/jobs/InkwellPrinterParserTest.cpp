/*
 * Runs printer descriptors, made from JSON by CreatePrinter, against a recording printer instead
 * of a device. The recording printer logs back-end calls as text, and the probe classes add
 * "CreateFile" and "Print" to the same log, so the tests can compare order as well as values. When
 * the file is made, the probe copies the printer's settings into Seen, which serves both as the
 * state a file would find and as evidence that the job got that far. The fixture starts with Photo
 * selected while fallbacks are expected to land on Office, so a kept selection and a real fallback
 * give different results.
 */
#include "jobs/InkwellPrinterParser.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "jobs/CustomPaperSize.h"
#include "jobs/FileBase.h"
#include "printers/RecordingPrinter.h"
#include "support/ScriptedPrompt.h"

namespace lark {
namespace {

using test::TRecordingPrinter;
using TJson = nlohmann::ordered_json;

// What the printable object finds on the printer when it is made: every setting of the
// descriptor must be in force by then.
struct TSeen
{
    // CreateFile fills these fields by position, so adding or moving one here needs the same
    // change in the initialiser there.
    std::string Printer, Paper, Bin, MediaType, Title, DataType;
    int Copies = 0;
    TDuplexOption Duplex = doSimplex;
    int Orientation = 0;
    bool RawMode = false;
    bool CustomPaper = false;
};

// Draws nothing and only logs that printing was reached. The cast in Print is unchecked, so this
// file may be used with a TRecordingPrinter only.
class TProbeFile : public TFileBase
{
public:
    TProbeFile(TPrinter& printer, TJobFileInfo& info) : TFileBase("/tmp/job/probe.bin", printer, info) { }
    std::uint32_t Print() override
    {
        static_cast<TRecordingPrinter*>(Printer)->Calls.push_back("Print");
        return 7;
    }
    std::int32_t GetPageCount() override { return 1; }
};

// The observation point of these tests: CreateFile is called once the descriptor has finished its
// settings, so what it reads is what a file would start from.
class TProbeInfo : public TJobFileInfo
{
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override
    {
        auto& recording = static_cast<TRecordingPrinter&>(printer);
        recording.Calls.push_back("CreateFile");
        // The values are copied, so changes made to the printer after this moment don't alter
        // them. The last one is read from the info, not from the printer, because that is where a
        // custom size is kept.
        Seen = TSeen { printer.GetPrinterName(),
                       printer.GetPaperSize().GetPaperName(),
                       recording.CurrentBin,
                       recording.CurrentMediaType,
                       printer.Title,
                       printer.GetRawDataType(),
                       recording.Copies,
                       recording.Duplex,
                       recording.Orientation,
                       printer.GetRawMode(),
                       CustomPaperSize != nullptr };
        return std::make_unique<TProbeFile>(printer, *this);
    }
    // Empty until CreateFile runs, and it keeps the last result afterwards. A test that prints
    // several times with one info has to reset it before it can conclude that a job did not print.
    std::optional<TSeen> Seen;
};

// A back end whose default paper is one it does not list.
class TOddDefaultPrinter : public TRecordingPrinter
{
public:
    using TRecordingPrinter::TRecordingPrinter;
    // The script lists only A4, Letter and possibly Custom, so this default can't be selected and
    // the next fallback has to step in.
    std::string DoGetDefaultPaperName() override { return "Tabloid"; }
};

// Describes the printer that the expected values rest on. The order of entries matters: Office is
// the default printer and A4 is the first paper, which is the last fallback for an empty paper
// name.
TRecordingPrinter::TScript ThreePrinters(bool freeSizes = true)
{
    TRecordingPrinter::TScript script;
    script.Printers = { "Office", "Label", "Photo" };
    script.Papers = { { "A4", 9 }, { "Letter", 1 } };
    // This entry is the only difference between the two scripts, so it alone decides whether a
    // custom size is accepted.
    if (freeSizes)
        script.Papers.push_back({ "Custom", 256 });
    script.Bins = { { "Upper", 1 }, { "Lower", 2 } };
    script.MediaTypes = { { "Plain", 1 }, { "Glossy", 2 } };
    return script;
}

// GoogleTest builds a new fixture for each test, so nothing leaks between tests. Within one test
// the printer and the info are shared by successive Print calls, which the data type test relies
// on.
class Descriptor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FInfo.Folder = "/tmp/job/";
        FInfo.FileName = "probe.bin";
        // Another job's selection, which no descriptor may print on by accident.
        FPrinter.SetPrinter("Photo");
        // Drops the call made by the selection above, so the log holds only what the descriptor
        // does.
        FPrinter.Calls.clear();
    }

    // The name is read after printing because Print may change it, for example when a fallback
    // picks another printer. If Print throws, FName keeps its earlier value.
    void Print(const std::string& json, std::int32_t copies = 1)
    {
        auto descriptor = CreatePrinter(TJson::parse(json), FPrinter);
        descriptor->Copies = copies;
        descriptor->Print(FInfo, FPrinter);
        FName = descriptor->Name;
    }

    // Turns the outcome into text that a table can compare: the message of an ELarkError, or an
    // empty string when the job printed. An exception of another type passes through and fails the
    // test.
    std::string Failure(const std::string& json)
    {
        try {
            Print(json);
        } catch (const ELarkError& e) {
            return e.what();
        }
        return "";
    }

    TRecordingPrinter FPrinter { ThreePrinters() };
    TProbeInfo FInfo;
    std::string FName;
};

// Only creation is tested here, so no row prints. Each class reports one message for whichever of
// its values is missing, of the wrong type or out of range.
TEST(CreatePrinter, TypesAndTheValuesEachClassRefuses)
{
    const std::string badType = "InkwellJob parsing error: Invalid printer type";
    const std::string serial = "SerialPrinter required parameters were not specified or are invalid";
    const std::string network = "NetworkPrinter required parameters were not specified.";
    const std::string bluetooth = "BluetoothPrinter required parameters were not specified.";
    // A fragment without braces, to be placed after a type key; it holds the lowest accepted value
    // of the four choice fields.
    const std::string okSerial
        = R"("port":"ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)";
    struct TCase
    {
        const char* Name;
        std::string Json;
        std::string Error; // empty: accepted
    };
    // Many rows sit next to a limit: channel 30 is accepted and 31 refused, installed duplex 3 is
    // accepted and 4 refused. The huge numbers guard against narrowing. Port 4294967297 is 2^32+1
    // and would become 1, a valid port, if cut to 32 bits; type 18446744073709551615 would read as
    // -1 in a signed 64-bit value. Both have to be refused as they were written.
    const TCase cases[] = {
        { "type 0", R"({"type":0})", "" },
        { "type 1", R"({"type":1,"name":"Office"})", "" },
        { "type 2", R"({"type":2,"port":"/dev/lp0"})", "" },
        { "type 3", "{\"type\":3," + okSerial + "}", "" },
        { "type 4", R"({"type":4,"ip":"127.0.0.1","port":9100})", "" },
        { "type 5", R"({"type":5})", "" },
        { "type 6", R"({"type":6,"address":"00:11:22:33:44:55","channel":1})", "" },
        { "type 7", R"({"type":7})", badType },
        { "type -1", R"({"type":-1})", badType },
        { "type as text", R"({"type":"1"})", badType },
        { "type fraction", R"({"type":1.5})", badType },
        { "type huge", R"({"type":18446744073709551615})", badType },
        { "no type", R"({"name":"Office"})", badType },
        { "empty object", "{}", badType },
        { "array", "[]", badType },
        { "text", R"("type")", badType },
        { "installed duplex 3", R"({"type":1,"duplex":3})", "" },
        { "installed duplex 4", R"({"type":1,"duplex":4})", "Invalid values" },
        { "installed duplex -1", R"({"type":1,"duplex":-1})", "" },
        { "serial empty port",
          R"({"type":3,"port":"","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
          serial },
        { "serial baud 0",
          R"({"type":3,"port":"ttyS0","baud_rate":0,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
          serial },
        { "serial baud negative",
          R"({"type":3,"port":"ttyS0","baud_rate":-9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
          serial },
        { "serial data bits 4",
          R"({"type":3,"port":"ttyS0","baud_rate":9600,"data_bits":4,"flow_control":0,"parity":0,"stop_bits":0})",
          serial },
        { "serial flow 3",
          R"({"type":3,"port":"ttyS0","baud_rate":9600,"data_bits":0,"flow_control":3,"parity":0,"stop_bits":0})",
          serial },
        { "serial parity 5",
          R"({"type":3,"port":"ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":5,"stop_bits":0})",
          serial },
        { "serial parity 4",
          R"({"type":3,"port":"ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":4,"stop_bits":2})",
          "" },
        { "serial stop -2",
          R"({"type":3,"port":"ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":-2})",
          serial },
        { "serial stop missing",
          R"({"type":3,"port":"ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0})", serial },
        { "serial port as number",
          R"({"type":3,"port":1,"baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
          serial },
        { "network no address", R"({"type":4,"port":9100})", network },
        { "network dns only", R"({"type":4,"dns":"printer.local","port":9100})", "" },
        { "network port 0", R"({"type":4,"ip":"127.0.0.1","port":0})", network },
        { "network port 65536", R"({"type":4,"ip":"127.0.0.1","port":65536})", network },
        { "network port 2^32+1", R"({"type":4,"ip":"127.0.0.1","port":4294967297})", network },
        { "network port as text", R"({"type":4,"ip":"127.0.0.1","port":"9100"})", network },
        { "bluetooth no address", R"({"type":6,"channel":1})", bluetooth },
        { "bluetooth channel 0", R"({"type":6,"address":"00:11:22:33:44:55","channel":0})", bluetooth },
        { "bluetooth channel 31", R"({"type":6,"address":"00:11:22:33:44:55","channel":31})", bluetooth },
        { "bluetooth channel 30", R"({"type":6,"address":"00:11:22:33:44:55","channel":30})", "" },
        { "parallel no port", R"({"type":2})", "ParallelPrinter: Port Name is required" },
        { "parallel port as number", R"({"type":2,"port":1})", "ParallelPrinter: Port Name is required" },
    };
    TRecordingPrinter printer(ThreePrinters());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string error;
        // The error stays empty when creation succeeds, so one comparison covers both kinds of
        // row: an accepted row that throws and a refused row that is made both fail it.
        try {
            EXPECT_NE(CreatePrinter(TJson::parse(c.Json), printer), nullptr);
        } catch (const ELarkError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.Error);
    }
}

// A file may read the printer as soon as it is made, so a setting applied after CreateFile would
// come too late. The test checks the order in the log first and then the values the file found.
TEST_F(Descriptor, InstalledPrinterMakesEverySettingInOrderBeforeTheFileIsMade)
{
    FInfo.DocName = "Invoice 7";
    Print(R"({"type":1,"name":"Label","paper":"Letter","tray":"Lower","media_type":"Glossy","duplex":2})", 3);

    const std::vector<std::string> order = { "DoSetPrinter(Label)", "DoSetPaperName(Letter)",
                                             "DoSetBinName(Lower)", "DoSetMediaTypeName(Glossy)",
                                             "DoSetDuplex(2)",      "DoSetCopies(3)",
                                             "CreateFile",          "Print" };
    // Starting at -1 lets the first call sit at position 0. Positions only have to rise, so other
    // calls may lie in between: 0, 2, 5 passes, while 0, 5, 2 fails at the third entry.
    int last = -1;
    for (const auto& call : order) {
        const int at = FPrinter.PositionOf(call);
        EXPECT_GT(at, last) << call;
        last = at;
    }
    // Must be fatal: reading through an empty optional below would be undefined behaviour.
    ASSERT_TRUE(FInfo.Seen);
    EXPECT_EQ(FInfo.Seen->Printer, "Label");
    EXPECT_EQ(FInfo.Seen->Paper, "Letter");
    EXPECT_EQ(FInfo.Seen->Bin, "Lower");
    EXPECT_EQ(FInfo.Seen->MediaType, "Glossy");
    EXPECT_EQ(FInfo.Seen->Duplex, doDuplexLongEdge);
    EXPECT_EQ(FInfo.Seen->Copies, 3);
    EXPECT_EQ(FInfo.Seen->Title, "Invoice 7");
    // The descriptor gives no driver_model, and the data type is then RAW, the same as for model
    // 3.
    EXPECT_EQ(FInfo.Seen->DataType, "RAW");
    EXPECT_EQ(FName, "Label");
}

// A name leads to that printer, to the default printer or to an error. The word "default" asks for
// the default printer without use_default. A value of the wrong type counts as missing: a name
// given as 3 reads as empty, and use_default given as the text "true" doesn't switch the fallback
// on.
TEST_F(Descriptor, InstalledPrinterNameSelectsOrFailsButNeverKeepsTheEarlierSelection)
{
    struct TCase
    {
        const char* Name;
        std::string Json;
        std::string Printer; // empty: the job fails
        std::string Error;
    };
    const TCase cases[] = {
        { "by name", R"({"type":1,"name":"Label"})", "Label", "" },
        { "default", R"({"type":1,"name":"default"})", "Office", "" },
        { "unknown", R"({"type":1,"name":"Nowhere"})", "", "Printer \"Nowhere\" doesn't exist." },
        { "unknown with use_default", R"({"type":1,"name":"Nowhere","use_default":true})", "Office", "" },
        { "missing", R"({"type":1})", "", "Printer \"\" doesn't exist." },
        { "missing with use_default", R"({"type":1,"use_default":true})", "Office", "" },
        { "empty", R"({"type":1,"name":""})", "", "Printer \"\" doesn't exist." },
        { "name of another type", R"({"type":1,"name":3})", "", "Printer \"\" doesn't exist." },
        { "use_default as text", R"({"type":1,"name":"Nowhere","use_default":"true"})", "",
          "Printer \"Nowhere\" doesn't exist." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Selecting Photo again in each round, and clearing Seen below, keeps one row's result
        // from passing as the next one's. Without the reset, a failing row after a printed one
        // would seem to have printed.
        FPrinter.SetPrinter("Photo");
        FInfo.Seen.reset();
        EXPECT_EQ(Failure(c.Json), c.Error);
        if (c.Printer.empty()) {
            EXPECT_FALSE(FInfo.Seen) << "a failed selection must not print";
        } else {
            ASSERT_TRUE(FInfo.Seen);
            EXPECT_EQ(FInfo.Seen->Printer, c.Printer);
            // The descriptor must report the printer actually used, so "Nowhere" with use_default
            // ends up named Office.
            EXPECT_EQ(FName, c.Printer);
        }
    }
}

// Letter is set beforehand so that a paper left alone would be noticed. The descriptor names no
// paper, the default Tabloid isn't in the list, and so the first listed paper, A4, has to be
// chosen, before the file is made.
TEST(DescriptorPaper, EmptyPaperFallsBackFromTheDefaultToTheFirstPaper)
{
    TOddDefaultPrinter printer(ThreePrinters());
    printer.SetPrinter("Label");
    printer.GetPaperSize().SetPaperName("Letter");
    printer.Calls.clear();
    TProbeInfo info;
    auto descriptor = CreatePrinter(TJson::parse(R"({"type":1,"name":"Label"})"), printer);
    descriptor->Print(info, printer);
    ASSERT_TRUE(info.Seen);
    EXPECT_EQ(info.Seen->Paper, "A4");
    EXPECT_LT(printer.PositionOf("DoSetPaperName(A4)"), printer.PositionOf("CreateFile"));
}

TEST_F(Descriptor, PapersTraysMediaAndDuplexFollowTheirOwnRules)
{
    // An unsupported paper fails the job; an unknown media type does not.
    EXPECT_EQ(Failure(R"({"type":1,"name":"Label","paper":"Foolscap"})"),
              "Paper \"Foolscap\" not supported!");
    // The paper is checked before the file is made, so the refused job never gets as far as
    // CreateFile.
    EXPECT_FALSE(FInfo.Seen);
    EXPECT_EQ(Failure(R"({"type":1,"name":"Label","media_type":"Vellum"})"), "");
    ASSERT_TRUE(FInfo.Seen);

    // A negative duplex leaves the printer's duplex alone; 0 asks for the printer's default.
    FPrinter.Calls.clear();
    Print(R"({"type":1,"name":"Label","duplex":-1})");
    // Both calls are ruled out because -1 must neither be passed on nor be turned into 0, which is
    // a request of its own.
    EXPECT_FALSE(FPrinter.Called("DoSetDuplex(-1)"));
    EXPECT_FALSE(FPrinter.Called("DoSetDuplex(0)"));
    // Calls logged by the print before could otherwise satisfy the checks that follow.
    FPrinter.Calls.clear();
    Print(R"({"type":1,"name":"Label"})");
    // A missing duplex is not the same as -1: it counts as 0 and is sent to the printer.
    EXPECT_TRUE(FPrinter.Called("DoSetDuplex(0)"));
    // No tray: the printer's default bin.
    EXPECT_TRUE(FPrinter.Called("DoSetBinName()"));
    // DocName is empty here, so the title falls back to the file name.
    EXPECT_EQ(FInfo.Seen->Title, "probe.bin");
}

TEST(DescriptorPaper, CustomSizesAreInTenthsOfAMillimetreRoundedHalfToEven)
{
    struct TCase
    {
        const char* Paper;
        std::int32_t Width, Length;
    };
    // Sizes without a unit are inches: 4 x 25.4 mm is 101.6 mm, which makes 1016 tenths. The
    // second row shows the rounding: 100.25 mm is 1002.5 tenths and goes down to the even 1002,
    // while 150.75 mm is 1507.5 and goes up to the even 1508. Rounding halves up would give 1003
    // for the first.
    const TCase cases[] = {
        { "Custom.100x150mm", 1000, 1500 }, { "Custom.100.25x150.75mm", 1002, 1508 },
        { "Custom.4x6", 1016, 1524 },       { "Custom.4x6in", 1016, 1524 },
        { "Custom.10x15cm", 1000, 1500 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Paper);
        TCustomPaperSize size(c.Paper);
        std::int32_t width = 0, length = 0;
        CustomPaperTenths(size, width, length);
        EXPECT_EQ(width, c.Width);
        EXPECT_EQ(length, c.Length);
    }
}

// A custom size travels in the info and isn't set as a paper name, so the printer stays on Letter
// in both rounds. Without free sizes the request is dropped quietly: the job still prints and the
// info holds no size.
TEST(DescriptorPaper, CustomPaperOnlyWhereThePrinterHasFreeSizes)
{
    for (const bool freeSizes : { true, false }) {
        SCOPED_TRACE(freeSizes ? "free sizes" : "no free sizes");
        TRecordingPrinter printer(ThreePrinters(freeSizes));
        printer.SetPrinter("Label");
        printer.GetPaperSize().SetPaperName("Letter");
        printer.Calls.clear();
        TProbeInfo info;
        // A size left by an earlier file must not survive into this one.
        info.CustomPaperSize = std::make_unique<TCustomPaperSize>("Custom.1x1");
        auto descriptor
            = CreatePrinter(TJson::parse(R"({"type":1,"name":"Label","paper":"Custom.100x150mm"})"), printer);
        descriptor->Print(info, printer);
        ASSERT_TRUE(info.Seen);
        EXPECT_EQ(info.Seen->CustomPaper, freeSizes);
        EXPECT_EQ(info.Seen->Paper, "Letter");
        // Searching backwards from position 0 can match only at the start, so this rules out
        // DoSetPaperName with any argument.
        for (const auto& call : printer.Calls)
            EXPECT_EQ(call.rfind("DoSetPaperName", 0), std::string::npos) << call;
        if (freeSizes) {
            ASSERT_TRUE(info.CustomPaperSize);
            // The size keeps the number and unit it was written in; turning it into tenths of a
            // millimetre is a separate step. A width of 1 here would mean the earlier file's size
            // was still in place.
            EXPECT_DOUBLE_EQ(info.CustomPaperSize->Width, 100);
            EXPECT_EQ(info.CustomPaperSize->Unit, TPaperUnit::puMillimetre);
        }
    }
}

TEST_F(Descriptor, DataTypeComesFromTheDriverModelAndTheDefaultPrinterResetsIt)
{
    // Model 4 selects the XPS pass-through type and model 3 the raw one.
    Print(R"({"type":1,"name":"Label","driver_model":4})");
    EXPECT_EQ(FInfo.Seen->DataType, "XPS_PASS");
    Print(R"({"type":1,"name":"Label","driver_model":3})");
    EXPECT_EQ(FInfo.Seen->DataType, "RAW");
    // Puts XPS_PASS back on the shared printer. After the model 3 job it already stood at RAW, and
    // the last check would then pass without any reset.
    Print(R"({"type":1,"name":"Label","driver_model":4})");
    // The pass-through type of the last job is not for a raw job on the default printer.
    Print(R"({"type":0})");
    EXPECT_EQ(FInfo.Seen->DataType, "RAW");
}

// The descriptor is made by hand, not through the fixture's Print, because its name has to be read
// before printing as well as after.
TEST_F(Descriptor, DefaultPrinterNamesTheSelectionWhenMadeAndPrintsOnTheDefault)
{
    auto descriptor = CreatePrinter(TJson::parse(R"({"type":0})"), FPrinter);
    // Creation only reports the current selection, Photo; the move to the default printer happens
    // in Print.
    EXPECT_EQ(descriptor->Name, "Photo");
    descriptor->Copies = 2;
    descriptor->Print(FInfo, FPrinter);
    EXPECT_EQ(descriptor->Name, "Office");
    ASSERT_TRUE(FInfo.Seen);
    EXPECT_EQ(FInfo.Seen->Printer, "Office");
    EXPECT_EQ(FInfo.Seen->Paper, "A4");
    EXPECT_EQ(FInfo.Seen->Copies, 2);
    // A type 0 job leaves duplex to the printer, so the value is doDefault and not doSimplex.
    EXPECT_EQ(FInfo.Seen->Duplex, doDefault);
    EXPECT_EQ(FInfo.Seen->Title, "probe.bin");
}

// A missing dialog counts as a cancelled one: both end in the same exception, and no file is made.
TEST_F(Descriptor, UserSelectedPrinterCancelledWithoutADialogOrByTheUser)
{
    for (const bool withPrompt : { false, true }) {
        SCOPED_TRACE(withPrompt ? "cancelled" : "no dialog");
        // A new prompt for each round, so the count of dialogs at the end belongs to this round
        // alone.
        TScriptedPrompt prompt;
        prompt.AnswerPrintDialog(std::nullopt);
        // A null pointer stands for a program without any dialog. The former prompt is kept so
        // that it can be put back.
        Prompt* previous = InstallPrompt(withPrompt ? &prompt : nullptr);
        auto descriptor = CreatePrinter(TJson::parse(R"({"type":5})"), FPrinter);
        try {
            descriptor->Print(FInfo, FPrinter);
            // A non-fatal failure, so control still reaches the line that puts the former prompt
            // back.
            ADD_FAILURE() << "printed";
        } catch (const EPrinter& e) {
            EXPECT_STREQ(e.what(), "User has cancelled the operation.");
        }
        // The scripted prompt is local to this round; left installed, it would be a dangling
        // pointer once the round ends.
        InstallPrompt(previous);
        EXPECT_FALSE(FInfo.Seen);
        // The answer is prepared in both rounds, but only an installed prompt may have been asked
        // for it.
        EXPECT_EQ(prompt.PrintDialogs().size(), withPrompt ? 1u : 0u);
    }
}

// The dialog's choice decides printer, paper, bin, duplex and orientation. Copies come from the
// job, and raw mode is what the printer already had; applying the choice must not lose either.
TEST_F(Descriptor, UserSelectedPrinterAppliesTheChoiceWithTheJobsCopiesAndRawMode)
{
    TScriptedPrompt prompt;
    TScopedPrompt installed(prompt);
    TPrintDialogChoice choice;
    choice.PrinterName = "Label";
    choice.PaperName = "Letter";
    choice.BinName = "Lower";
    choice.Duplex = doDuplexShortEdge;
    choice.Orientation = 1;
    prompt.AnswerPrintDialog(choice);
    FPrinter.SetRawMode(true);

    Print(R"({"type":5})", 4);
    // Exactly one dialog is shown, and it opens on the printer selected at that time.
    ASSERT_EQ(prompt.PrintDialogs(), std::vector<std::string> { "Photo" });
    ASSERT_TRUE(FInfo.Seen);
    EXPECT_EQ(FInfo.Seen->Printer, "Label");
    EXPECT_EQ(FInfo.Seen->Paper, "Letter");
    EXPECT_EQ(FInfo.Seen->Bin, "Lower");
    EXPECT_EQ(FInfo.Seen->Duplex, doDuplexShortEdge);
    EXPECT_EQ(FInfo.Seen->Orientation, 1);
    EXPECT_EQ(FInfo.Seen->Copies, 4);
    EXPECT_TRUE(FInfo.Seen->RawMode);
    EXPECT_EQ(FName, "Label");

    // A queue the back end does not know fails; names it does not know for papers keep its own.
    choice.PrinterName = "Gone";
    prompt.AnswerPrintDialog(choice);
    EXPECT_EQ(Failure(R"({"type":5})"), "Printer \"Gone\" doesn't exist.");
    choice.PrinterName = "Office";
    // This name isn't among the script's papers. Coming from the dialog it must not fail the job,
    // unlike an unknown paper written in a type 1 descriptor.
    choice.PaperName = "na_letter_8.5x11in";
    prompt.AnswerPrintDialog(choice);
    EXPECT_EQ(Failure(R"({"type":5})"), "");
    // Seen still held Label from the first print, so Office proves that this last job made its own
    // file.
    EXPECT_EQ(FInfo.Seen->Printer, "Office");
}

} // namespace
} // namespace lark
