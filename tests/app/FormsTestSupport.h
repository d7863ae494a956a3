// The fixture of the window tests: a fresh data folder and configuration store, the English texts,
// and a scripted prompt that records every box.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/UITranslations.h"
#include "platform/ConfigManager.h"
#include "platform/PrivateFiles.h"
#include "support/ScriptedPrompt.h"

namespace lark::test {

class TFormsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::remove_all(GetDataFolder());
        ForceFolder(GetDataFolder());
        TConfigManager::Initialize();
        ResetTranslations();
        FPrevious = InstallPrompt(&FPrompt);
    }
    void TearDown() override
    {
        InstallPrompt(FPrevious);
        ResetTranslations();
    }

    static std::string DataFile(const std::string& name) { return GetDataFolder() + name; }
    static std::string Read(const std::string& path)
    {
        std::error_code ec;
        return std::filesystem::exists(path, ec) ? ReadWholeFile(path) : std::string("<missing>");
    }

    TScriptedPrompt FPrompt;

private:
    Prompt* FPrevious = nullptr;
};

} // namespace lark::test
