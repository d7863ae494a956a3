// PDF files that the PDF printer's tests and benchmark make for themselves: pages of chosen sizes
// with their number as text and optional marks (drawn with cairo), a page with a printable
// annotation (written by hand, since cairo makes none), and encrypted copies (made with qpdf).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lark::test {

struct TPdfFixturePage
{
    double WidthPt = 612;
    double HeightPt = 792;
    // Shown near the top-left corner, below any mark; empty for none.
    std::string Text;
    // A black square of MarkPt points in the page's top-left corner; 0 for none.
    double MarkPt = 0;
    // A red rectangle (left, top, width, height in points) when RedWidthPt > 0.
    double RedLeftPt = 0, RedTopPt = 0, RedWidthPt = 0, RedHeightPt = 0;
};

// Writes the pages to a new PDF file at path.
void WriteFixturePdf(const std::string& path, const std::vector<TPdfFixturePage>& pages);

// count Letter pages whose text is "Page 1", "Page 2", ...
void WriteNumberedPdf(const std::string& path, int count);

// One 200 x 200 point page, blank but for a printable square annotation whose appearance is a red
// square of 100 points at the page's centre.
void WriteAnnotatedPdf(const std::string& path);

// A page of 200 x 100 points that the file turns a quarter clockwise (/Rotate 90), so that viewers
// show it 100 wide and 200 high; a black 20-point square lies in the unturned page's top-left
// corner, which the turn takes to the top-right.
void WriteTurnedMarkPdf(const std::string& path);

// An AES-256 encrypted copy of source with that user password; false when qpdf fails.
bool EncryptPdf(const std::string& source, const std::string& target, const std::string& password);

// The numbers n of the texts "Page n" in the order that pdftotext reads them from the file.
std::vector<int> PageNumbersOf(const std::string& path);

} // namespace lark::test
