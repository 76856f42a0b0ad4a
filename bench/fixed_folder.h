#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "app/platform.h"

namespace lumaro::bench {

// Answers "Open Folder" with one folder, without a dialog.
class FixedFolder final : public FolderChooser {
public:
    explicit FixedFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<std::filesystem::path> choose_folder(QWidget*) override { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace lumaro::bench
