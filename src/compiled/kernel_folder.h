// The folder MLX loads its fused kernels from. MLX builds each fused kernel
// into a library under the temp folder and loads any library already there by
// its name; whoever made that folder first decides what a later process
// runs. The compiled paths run only while the folder and its parents below
// the temp root are the process user's own and no one else can write them.
#pragma once

#include <filesystem>
#include <optional>

namespace korvane_ep::compiled {

// Checks temp_root/mlx/<MLX version>/cpu and the folders between, making the
// absent ones with mode 0700; the first folder that fails, or none.
std::optional<std::filesystem::path> untrusted_kernel_folder(
    const std::filesystem::path& temp_root);

// The check for this process's temp folder, made once; on a failure one Info
// line names the folder and every call runs eagerly.
bool kernel_folder_trusted();

}  // namespace korvane_ep::compiled
