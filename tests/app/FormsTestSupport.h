// The fixture of the window tests: a fresh data folder and configuration store, the English texts,
// and a scripted prompt that records every box.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/SettingsModel.h"
#include "app/UITranslations.h"
#include "common/Errors.h"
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

    // The settings window's services over the test's data folder; the certificate actions are
    // counted and may be made to fail.
    TSettingsServices SettingsServices()
    {
        TSettingsServices services;
        services.DataFolder = GetDataFolder();
        services.VaultFilePath = GetDataFolder() + "vault.db";
        services.ServerCertPath = GetDataFolder() + "tmp/lark_server.cer";
        services.ProcessorCount = 6;
        services.ReinstallCertificates = [this] {
            ++FReinstalls;
            if (!FReinstallError.empty())
                throw ELarkError(FReinstallError);
        };
        services.OpenDocument = [this](const std::string& path) { FOpened.push_back(path); };
        return services;
    }

    TScriptedPrompt FPrompt;
    int FReinstalls = 0;
    std::string FReinstallError;
    std::vector<std::string> FOpened;

private:
    Prompt* FPrevious = nullptr;
};

} // namespace lark::test
