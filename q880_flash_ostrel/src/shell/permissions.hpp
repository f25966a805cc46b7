// The permission set: which built-in shell commands ("plugin:<plugin>|<command>") the page may
// call. Compiled in as per-plugin manifests and one capability for the window "main", resolved
// into the table consulted at every call. The program's own commands are not governed by it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

struct Permission {
    std::string identifier;  // "allow-open", "deny-open"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PluginManifest {
    std::string plugin;
    std::vector<std::string> commands;
    std::vector<Permission> permissions;   // allow-/deny- for every command, plus extras
    std::vector<std::string> default_set;  // permission identifiers
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;      // window labels
    bool local_only = true;                // the page's own content only
    std::vector<std::string> permissions;  // "core:default", "dialog:default"
};

struct Grant {
    std::vector<std::string> windows;
    bool local_only = true;
};

class PermissionTable {
  public:
    PermissionTable() = default;
    PermissionTable(const std::vector<PluginManifest>& manifests,
                    const std::vector<Capability>& capabilities);

    // `command` is "plugin:<plugin>|<name>".
    bool allows(std::string_view command, std::string_view window, bool local_content) const;
    std::size_t size() const { return allowed_.size(); }
    std::vector<std::string> commands() const;

  private:
    std::map<std::string, Grant, std::less<>> allowed_;
};

// The compiled-in set: the core parts' and the file dialog's defaults for "main".
std::vector<PluginManifest> builtin_manifests();
std::vector<Capability> builtin_capabilities();
// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

}  // namespace ostrel::shell
