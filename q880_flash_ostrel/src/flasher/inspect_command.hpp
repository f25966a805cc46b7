// The image report: "kaldurcli inspect <path>" run on the chosen file and read into a
// FirmwareInfo. The package format stays the flasher's business.
#pragma once

#include "core/commands.hpp"
#include "flasher/flasher_environment.hpp"

namespace ostrel::flasher {

// The page's command: argument `path`. Errors: "未找到 kaldurcli.exe，请在设置页检查路径",
// "固件文件不存在: {}", "运行 kaldurcli inspect 失败: {}", "镜像解析失败:\n{}".
CommandResult inspect_firmware_file(const CommandContext& ctx, const CommandArgs& args,
                                    const FlasherEnvironment& env = {});

}  // namespace ostrel::flasher
