// Program entry: the main routine with the desktop's message boxes.
#include "app/MainRoutine.h"
#include "app/MessageBoxPrompt.h"

int main(int argc, char** argv)
{
    lark::TMessageBoxPrompt prompt;
    return lark::RunMain(argc, argv, prompt);
}
