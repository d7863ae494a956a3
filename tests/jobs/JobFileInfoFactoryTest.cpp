/*
 * Checks how JSON metadata turns into a list of file settings objects. The tests pass text to
 * CreateFromJSON and look either at the class and fields of the objects returned or at the error
 * text caught by Failure. Between them the tables settle which class an entry gets, which values
 * are refused and which quietly give way to a default. One bad entry fails the whole call, even
 * when the entries before it were good.
 */
#include "jobs/JobFileInfoFactory.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <typeinfo>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "jobs/FileDocumentGeneric.h"
#include "jobs/FileGeneric.h"
#include "jobs/FileGroup.h"
#include "jobs/FileImage.h"
#include "jobs/FileRAW.h"
#include "jobs/FileWDOC.h"
#include "jobs/FileWPDF.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"
#include "jobs/FileWXLS.h"
#include "support/Failure.h"

namespace lark {
namespace {

// Gives typed access to one object of a list. A wrong class throws and so ends the test, where a
// null pointer would be read through. The reference points into the object owned by the list and
// is valid only as long as that list.
template<typename T>
const T& As(const std::unique_ptr<TJobFileInfo>& info)
{
    const T* typed = dynamic_cast<const T*>(info.get());
    if (!typed)
        throw std::bad_cast();
    return *typed;
}

TEST(JobFileInfoFactory, EachObjectGivesItsClassOrTheExactError)
{
    struct TCase
    {
        const char* Metadata;
        // A reference, because type_info can't be copied. Rows that expect an error put
        // typeid(void) here as a filler; the loop moves on before comparing it.
        const std::type_info& Class;
        const char* Error; // nullptr: made
    };
    // A usable file_type wins over the name: 0 makes a.bin an image, and 2 makes a.png a document.
    // With 9, -1, 5.5 or the text "5" the name decides instead, while 5.0 counts as 5. Extensions
    // ignore case and need a dot, so "docx" alone is generic. Among the errors, copies of
    // 4294967297 is 2^32+1, which would pass as 1 if cut to 32 bits, and a bad rotation is
    // reported before a bad scale.
    const TCase cases[] = {
        { R"([{"file_name":"a.bin","copies":1}])", typeid(TJobFileGenericInfo), nullptr },
        { R"([{"file_name":"x.PNG","copies":1}])", typeid(TJobFileImageInfo), nullptr },
        { R"([{"file_name":"sub/photo.jpeg","copies":1}])", typeid(TJobFileImageInfo), nullptr },
        { R"([{"file_name":"r.DOCX","copies":1}])", typeid(TJobFileDocumentGenericInfo), nullptr },
        { R"([{"file_name":"r.Odt","copies":1}])", typeid(TJobFileDocumentGenericInfo), nullptr },
        { R"([{"file_name":"docx","copies":1}])", typeid(TJobFileGenericInfo), nullptr },
        { R"([{"file_name":"a.png","copies":1,"file_type":9}])", typeid(TJobFileImageInfo), nullptr },
        { R"([{"file_name":"a.bin","copies":1,"file_type":-1}])", typeid(TJobFileGenericInfo), nullptr },
        { R"([{"file_name":"a.bin","copies":1,"file_type":"5"}])", typeid(TJobFileGenericInfo), nullptr },
        { R"([{"file_name":"a.bin","copies":1,"file_type":0}])", typeid(TJobFileImageInfo), nullptr },
        { R"([{"file_name":"a.png","copies":1,"file_type":2}])", typeid(TJobFileDocumentGenericInfo),
          nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":3}])", typeid(TJobFileDOCInfo), nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":4}])", typeid(TJobFileXLSInfo), nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":5}])", typeid(TJobFilePDFInfo), nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":6}])", typeid(TJobFileTXTInfo), nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":7}])", typeid(TJobFileGroupInfo), nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":8}])", typeid(TJobFileTIFInfo), nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":5.0}])", typeid(TJobFilePDFInfo), nullptr },
        { R"([{"file_name":"a","copies":1,"file_type":5.5}])", typeid(TJobFileGenericInfo), nullptr },

        { R"([{"copies":1}])", typeid(void), "FileInfo invalid. Must have file_name property" },
        { R"([{"file_name":"","copies":1}])", typeid(void),
          "FileInfo invalid. Must have file_name property" },
        { R"([{"file_name":7,"copies":1}])", typeid(void), "FileInfo invalid. Must have file_name property" },
        { R"([{}])", typeid(void), "FileInfo invalid. Must have file_name property" },
        { R"([{"file_name":"a"}])", typeid(void),
          "FileInfo invalid. Must have copies property and must be greater than 0" },
        { R"([{"file_name":"a","copies":"2"}])", typeid(void),
          "FileInfo invalid. Must have copies property and must be greater than 0" },
        { R"([{"file_name":"a","copies":0}])", typeid(void),
          "FileInfo invalid. Must have copies property and must be greater than 0" },
        { R"([{"file_name":"a","copies":2.5}])", typeid(void),
          "FileInfo invalid. Must have copies property and must be greater than 0" },
        { R"([{"file_name":"a","copies":4294967297}])", typeid(void),
          "FileInfo invalid. Must have copies property and must be greater than 0" },
        { R"([{"file_name":"a","copies":1,"file_type":5,"rotation":4}])", typeid(void),
          "FileInfo invalid. PageRotation out of range" },
        { R"([{"file_name":"a","copies":1,"file_type":5,"rotation":-1,"scale":0}])", typeid(void),
          "FileInfo invalid. PageRotation out of range" },
        { R"([{"file_name":"a","copies":1,"file_type":5,"sizing":2}])", typeid(void),
          "FileInfo invalid. Sizing out of range" },
        { R"([{"file_name":"a","copies":1,"file_type":5,"scale":0}])", typeid(void),
          "FileInfo invalid. Scale out of range" },
        { R"([{"file_name":"a","copies":1,"file_type":6,"alignment":5}])", typeid(void),
          "FileInfo invalid. Alignment out of range" },
        { R"([{"file_name":"a","copies":1,"file_type":6,"orientation":4}])", typeid(void),
          "FileInfo invalid. Orientation out of range" },
        { R"([{"file_name":"a","copies":1,"file_type":8,"rotation":-1}])", typeid(void),
          "FileInfo invalid. PageRotation out of range" },
        { R"([{"file_name":"a","copies":1,"file_type":8,"sizing":-1}])", typeid(void),
          "FileInfo invalid. Sizing out of range" },
        // Checks of one kind do not apply to another.
        { R"([{"file_name":"a","copies":1,"file_type":8,"scale":0,"alignment":9}])", typeid(TJobFileTIFInfo),
          nullptr },
        { R"([{"file_name":"a","copies":1},{"file_name":"b","copies":0}])", typeid(void),
          "FileInfo invalid. Must have copies property and must be greater than 0" },
        { R"([1])", typeid(void), "FileInfo invalid. Each file must be a JSON object" },
    };
    TJobFileInfoFactory factory;
    for (const auto& c : cases) {
        // An error row ends here: there is no list to look at, and its class is only a filler.
        if (c.Error) {
            EXPECT_EQ(Failure([&] { factory.CreateFromJSON(c.Metadata); }), c.Error) << c.Metadata;
            continue;
        }
        const auto list = factory.CreateFromJSON(c.Metadata);
        // Must be fatal, since the next line reads the first element.
        ASSERT_EQ(list.size(), 1u) << c.Metadata;
        // Through the dereferenced pointer typeid gives the object's real class, and the match is
        // exact: a class derived from the expected one would fail.
        EXPECT_EQ(typeid(*list[0]), c.Class) << c.Metadata;
    }
}

// One list holds entries of several kinds, and the results are read by position, so this also
// shows that the order of entries is kept. Some kinds appear twice, once with many keys and once
// with few, to tell a stored value from a default.
TEST(JobFileInfoFactory, CommonKeysAndDefaultsFillTheSettings)
{
    TJobFileInfoFactory factory;
    // In this raw string the two backslashes are a JSON escape for one. The expected C++ literal
    // below also stands for one, so the name must come through with its backslash unchanged.
    auto list = factory.CreateFromJSON(R"([
        {"file_name":"sub\\r.pdf","doc_name":"Report","file_content_type":4,"copies":2,"file_type":5,
         "manual_duplex":true,"grayscale":true,"annotations":"yes","reverse":true,"auto_center_h":false,
         "duplex_message":"Turn over","range":"1-2","password":"sealed","rotation":3,"sizing":1,"scale":50},
        {"file_name":"p.pdf","copies":1,"file_type":5},
        {"file_name":"t.txt","copies":1,"file_type":6,"font_size":12,"margin_left":1.25,"margin_top":"2",
         "color":"#ff0000","bold":true,"alignment":3,"orientation":1,"password":"ignored"},
        {"file_name":"u.txt","copies":1,"file_type":6},
        {"file_name":"x.xlsx","copies":1,"file_type":4,"from_page":2,"to_page":3,"password":"p"},
        {"file_name":"g.zip","copies":1,"file_type":7,"range":"2","manual_duplex":true,"duplex_message":"m"},
        {"file_name":"s.tif","copies":1,"file_type":8,"rotation":2,"sizing":1,"grayscale":true,"auto_center":true},
        {"file_name":"w.doc","copies":3,"file_type":3,"reverse":true,"range":"1","password":"q"}
    ])");
    ASSERT_EQ(list.size(), 8u);

    const auto& pdf = As<TJobFilePDFInfo>(list[0]);
    EXPECT_EQ(pdf.FileName, "sub\\r.pdf");
    EXPECT_EQ(pdf.DocName, "Report");
    EXPECT_EQ(pdf.FileContentType, 4);
    EXPECT_EQ(pdf.Copies, 2);
    EXPECT_TRUE(pdf.ManualDuplex && pdf.Grayscale && pdf.Reverse);
    // The entry gives the text "yes" where a boolean is expected; that counts as missing and
    // leaves the default, false.
    EXPECT_FALSE(pdf.Annotations);
    // Both centring flags default to true. Only the horizontal one is switched off in the entry,
    // so the vertical one must stay on.
    EXPECT_FALSE(pdf.AutoCenterH);
    EXPECT_TRUE(pdf.AutoCenterV);
    EXPECT_EQ(pdf.DuplexMessage, "Turn over");
    EXPECT_EQ(pdf.Range, "1-2");
    EXPECT_EQ(pdf.Password, "sealed");
    EXPECT_EQ(pdf.PageRotation, 3);
    EXPECT_EQ(pdf.Sizing, 1);
    EXPECT_EQ(pdf.Scale, 50);

    // An entry with only the required keys and a type, which shows the defaults of a PDF.
    const auto& plain = As<TJobFilePDFInfo>(list[1]);
    // A missing content type is -1, which keeps it apart from any type number given in the
    // metadata.
    EXPECT_EQ(plain.FileContentType, -1);
    EXPECT_EQ(plain.DocName, "");
    EXPECT_TRUE(plain.AutoCenterV && plain.AutoCenterH);
    EXPECT_FALSE(plain.ManualDuplex || plain.Reverse || plain.AutoRotate || plain.AutoCenter);
    EXPECT_EQ(plain.Scale, 100);
    EXPECT_EQ(plain.Range, "");

    const auto& txt = As<TJobFileTXTInfo>(list[2]);
    EXPECT_EQ(txt.FontSize, 12);
    EXPECT_DOUBLE_EQ(txt.MarginLeft, 1.25);
    // The margin was given as the text "2", not as a number, so the default of 0.5 stands.
    // MarginLeft, given as a number, keeps its fraction.
    EXPECT_DOUBLE_EQ(txt.MarginTop, 0.5);
    EXPECT_EQ(txt.Color, "#ff0000");
    EXPECT_TRUE(txt.Bold);
    EXPECT_EQ(txt.Alignment, 3);
    EXPECT_EQ(txt.Orientation, 1);
    // The key is present in the entry, but a text file takes no password, so it isn't stored.
    EXPECT_EQ(txt.Password, "");
    // The second text entry has no formatting keys at all, so each value read here is a default.
    const auto& txtDefaults = As<TJobFileTXTInfo>(list[3]);
    EXPECT_EQ(txtDefaults.Color, "#000000");
    EXPECT_EQ(txtDefaults.FontSize, 10);
    EXPECT_EQ(txtDefaults.FontName, "");
    for (double margin :
         { txtDefaults.MarginLeft, txtDefaults.MarginTop, txtDefaults.MarginRight, txtDefaults.MarginBottom })
        EXPECT_DOUBLE_EQ(margin, 0.5);

    const auto& xls = As<TJobFileXLSInfo>(list[4]);
    EXPECT_EQ(xls.FromPage, 2);
    EXPECT_EQ(xls.ToPage, 3);
    EXPECT_EQ(xls.Password, "p");
    // A group takes the range and manual duplex keys just as a PDF does.
    const auto& group = As<TJobFileGroupInfo>(list[5]);
    EXPECT_EQ(group.Range, "2");
    EXPECT_TRUE(group.ManualDuplex);
    EXPECT_EQ(group.DuplexMessage, "m");
    const auto& tif = As<TJobFileTIFInfo>(list[6]);
    EXPECT_EQ(tif.PageRotation, 2);
    EXPECT_EQ(tif.Sizing, 1);
    EXPECT_TRUE(tif.Grayscale && tif.AutoCenter);
    // AutoRotate was not in the entry; AutoCenter beside it was, so the two must not be mixed up.
    EXPECT_FALSE(tif.AutoRotate);
    const auto& doc = As<TJobFileDOCInfo>(list[7]);
    EXPECT_EQ(doc.Copies, 3);
    EXPECT_TRUE(doc.Reverse);
    EXPECT_EQ(doc.Range, "1");
    EXPECT_EQ(doc.Password, "q");

    // Only Word, Excel and PDF files take a password.
    for (const auto& info : list)
        EXPECT_EQ(info->HasPassword(),
                  dynamic_cast<const TJobFileDOCInfo*>(info.get())
                      || dynamic_cast<const TJobFileXLSInfo*>(info.get())
                      || dynamic_cast<const TJobFilePDFInfo*>(info.get()));
}

// A number that is no whole 32-bit value must never pass a range check as the key's default; the
// lengths and the font size are numbers; the other integer keys take their default.
TEST(JobFileInfoFactory, FractionsAgainstRangeChecksAndNumberKeys)
{
    using TValue = std::function<double(const TJobFileInfo&)>;
    // The rotation rows that are made could come from either class that has the field, so TIF is
    // tried first by pointer. The second cast is to a reference and throws std::bad_cast if the
    // object is not a PDF either.
    const TValue rotation = [](const TJobFileInfo& i) {
        if (const auto* tif = dynamic_cast<const TJobFileTIFInfo*>(&i))
            return double(tif->PageRotation);
        return double(dynamic_cast<const TJobFilePDFInfo&>(i).PageRotation);
    };
    const TValue scale
        = [](const TJobFileInfo& i) { return double(dynamic_cast<const TJobFilePDFInfo&>(i).Scale); };
    const TValue fontSize
        = [](const TJobFileInfo& i) { return double(dynamic_cast<const TJobFileTXTInfo&>(i).FontSize); };
    // Margins are floating-point already, so no conversion is needed. The other readers turn whole
    // numbers into double so that one table column and one comparison serve every row.
    const TValue marginLeft
        = [](const TJobFileInfo& i) { return dynamic_cast<const TJobFileTXTInfo&>(i).MarginLeft; };
    const TValue marginBottom
        = [](const TJobFileInfo& i) { return dynamic_cast<const TJobFileTXTInfo&>(i).MarginBottom; };
    const TValue fromPage
        = [](const TJobFileInfo& i) { return double(dynamic_cast<const TJobFileXLSInfo&>(i).FromPage); };
    // The content type belongs to the base class, so this reader works for each kind of file
    // without a cast.
    const TValue contentType = [](const TJobFileInfo& i) { return double(i.FileContentType); };

    const char* const copies = "FileInfo invalid. Must have copies property and must be greater than 0";
    const char* const pageRotation = "FileInfo invalid. PageRotation out of range";
    const char* const sizing = "FileInfo invalid. Sizing out of range";
    const char* const scaleText = "FileInfo invalid. Scale out of range";
    // Keys added to {"file_name":"a", ...}.
    const struct
    {
        // Each row would slip through or change meaning if the number were merely converted.
        // Rotation 3.5 would be cut to 3 and -0.5 to 0, both in range; 4294967296 is 2^32 and
        // would become 0 in 32 bits; scale 99.5 would become 99. All have to give the same error
        // as a plain value out of range.
        const char* Keys;
        const char* Error;
    } refused[] = {
        { R"("copies":1.5)", copies },
        { R"("copies":1,"file_type":5,"rotation":3.5)", pageRotation },
        { R"("copies":1,"file_type":5,"rotation":0.5)", pageRotation },
        { R"("copies":1,"file_type":5,"rotation":-0.5)", pageRotation },
        { R"("copies":1,"file_type":5,"rotation":4294967296)", pageRotation },
        { R"("copies":1,"file_type":8,"rotation":1.5)", pageRotation },
        { R"("copies":1,"file_type":5,"sizing":0.5)", sizing },
        { R"("copies":1,"file_type":8,"sizing":0.25)", sizing },
        { R"("copies":1,"file_type":5,"scale":0.5)", scaleText },
        { R"("copies":1,"file_type":5,"scale":99.5)", scaleText },
        { R"("copies":1,"file_type":5,"scale":1e10)", scaleText },
        { R"("copies":1,"file_type":5,"scale":4294967297)", scaleText },
        { R"("copies":1,"file_type":6,"alignment":1.5)", "FileInfo invalid. Alignment out of range" },
        { R"("copies":1,"file_type":6,"orientation":0.5)", "FileInfo invalid. Orientation out of range" },
    };
    const struct
    {
        // Rows that are accepted, with the value that results. Font sizes round halves to even:
        // 10.5 gives 10, 11.5 gives 12, and 12.75 goes to the nearest, 13. A size of 1e12 doesn't
        // fit and gives the default of 10. Keys without a range check take their default for a
        // fraction: from_page 2.5 gives 0 and a content type of 4.5 gives -1. Rotation as the text
        // "3.5" counts as missing and gives 0, while the number 3.5 is refused.
        const char* Keys;
        TValue Value;
        double Expected;
    } made[] = {
        { R"("copies":1,"file_type":5,"rotation":2.0)", rotation, 2 },
        { R"("copies":1,"file_type":5,"rotation":"3.5")", rotation, 0 }, // another type: missing
        { R"("copies":1,"file_type":5,"scale":50.0)", scale, 50 },
        { R"("copies":1,"file_type":6,"font_size":10.5)", fontSize, 10 },
        { R"("copies":1,"file_type":6,"font_size":11.5)", fontSize, 12 },
        { R"("copies":1,"file_type":6,"font_size":12.75)", fontSize, 13 },
        { R"("copies":1,"file_type":6,"font_size":1e12)", fontSize, 10 },
        { R"("copies":1,"file_type":6,"margin_left":0.125)", marginLeft, 0.125 },
        { R"("copies":1,"file_type":6,"margin_bottom":2)", marginBottom, 2 },
        { R"("copies":1,"file_type":4,"from_page":2.5)", fromPage, 0 },
        { R"("copies":1,"file_content_type":4.5)", contentType, -1 },
    };
    // Wraps a fragment of keys into a one-entry array; "copies":1 becomes
    // [{"file_name":"a","copies":1}]. The comma is already in place, so the fragment can't be
    // empty.
    const auto metadata = [](const char* keys) { return std::string(R"([{"file_name":"a",)") + keys + "}]"; };
    TJobFileInfoFactory factory;
    for (const auto& c : refused)
        EXPECT_EQ(Failure([&] { factory.CreateFromJSON(metadata(c.Keys)); }), c.Error) << c.Keys;
    for (const auto& c : made) {
        SCOPED_TRACE(c.Keys);
        const auto list = factory.CreateFromJSON(metadata(c.Keys));
        // Stops the test before the reader below uses the first element of a list that might be
        // empty.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_DOUBLE_EQ(c.Value(*list[0]), c.Expected);
    }
}

TEST(JobFileInfoFactory, TopValuesOtherThanAnArray)
{
    TJobFileInfoFactory factory;
    // An empty array and a single plain value both give an empty list, not an error, so a caller
    // can't tell them apart by the result.
    EXPECT_TRUE(factory.CreateFromJSON("[]").empty());
    EXPECT_TRUE(factory.CreateFromJSON("42").empty());
    EXPECT_TRUE(factory.CreateFromJSON("\"x\"").empty());
    // An object at the top is treated as a list of its values, and its keys are ignored. The
    // values must come in the order written: "b" stands first on purpose, since a parser that
    // sorts keys would put "a" first.
    const auto list = factory.CreateFromJSON(
        R"({"b":{"file_name":"second-key-first.bin","copies":1},"a":{"file_name":"a.bin","copies":1}})");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->FileName, "second-key-first.bin");
    EXPECT_EQ(list[1]->FileName, "a.bin");
    // Only part of the message is compared, because the rest of the text comes from the JSON
    // parser and depends on the input.
    EXPECT_NE(Failure([&] { factory.CreateFromJSON("[{\"file_name\":"); }).find("parse error"),
              std::string::npos);
    // A lone 0xff byte is not valid UTF-8. The failure has to arrive as an ELarkError, not as the
    // JSON library's own exception type.
    EXPECT_THROW(factory.CreateFromJSON("[{\"file_name\":\"\xff\",\"copies\":1}]"), ELarkError);
}

TEST(JobFileInfoFactory, ImageKindIsDecidedByTheNameNeverByAFileOfThatName)
{
    // A file in the working folder that holds an image under a name that is not an image's.
    const auto dir
        = std::filesystem::path(::testing::TempDir()) / ("factory-cwd-" + std::to_string(::getpid()));
    // The process id in the folder's name keeps test programs that run at the same time out of
    // each other's files.
    std::filesystem::create_directories(dir);
    // The length of 16 is given because the data contains zero bytes, at which a plain literal
    // would end. The stream is a temporary and closes at the end of the statement, so the file is
    // complete before the factory runs.
    std::ofstream(dir / "scan.bin", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const auto previous = std::filesystem::current_path();
    // The entry's name is relative, so from here it would lead to the PNG data if the factory
    // tried to open it.
    std::filesystem::current_path(dir);
    TJobFileInfoFactory factory;
    const auto list = factory.CreateFromJSON(R"([{"file_name":"scan.bin","copies":1}])");
    // The working folder belongs to the whole process, so it is put back before the assertions,
    // one of which can leave the test early, and before the folder is removed.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(list.size(), 1u);
    // The content says PNG but the extension doesn't, and the name decides.
    EXPECT_EQ(typeid(*list[0]), typeid(TJobFileGenericInfo));
}

TEST(JobFileInfoFactory, OfficeDocumentsByExtension)
{
    // Case doesn't matter, and only the last extension counts, so x.y.doc qualifies.
    for (const char* name :
         { "a.doc", "a.DOCX", "b.Rtf", "c.xls", "c.xlsx", "d.ppt", "d.pps", "d.pptx", "e.odt", "x.y.doc" })
        EXPECT_TRUE(TJobFileInfoFactory::IsOfficeDocument(name)) << name;
    // The extension must match in full and needs its dot: "doc" has none, "a.docm" and "a.od" are
    // too long or too short, the trailing space in "a.odt " counts as part of it, and "a.doc.pdf"
    // is judged by its pdf.
    for (const char* name : { "doc", "a.docm", "a.doc.pdf", "a.", "", "a.od", "a.odt " })
        EXPECT_FALSE(TJobFileInfoFactory::IsOfficeDocument(name)) << name;
}

} // namespace
} // namespace lark
