#include "app/PrintDialog.h"

#include <gtest/gtest.h>

#include "app/MessageBoxPrompt.h"

namespace lark {
namespace {

// Without a screen a modal dialog would wait for ever for an answer nobody can give.
TEST(PrintDialog, WithoutAScreenTheDialogIsCancelledAtOnce)
{
    EXPECT_FALSE(ShowQtPrintDialog("Office"));
    TMessageBoxPrompt prompt;
    EXPECT_FALSE(prompt.ShowPrintDialog(""));
}

} // namespace
} // namespace lark
