/*
 * Defines the tools the server offers and wires each one to the operation behind it. The catalogue
 * pairs a name, a description and a JSON schema with a factory; registerTools gives the factory
 * the services and installs the resulting executor behind a gate check. At call time runGated
 * finds the tool's gate entry, asks the gate, and either runs the executor or answers with a
 * request for confirmation. Only get_version goes round the gate. The executors share one handle
 * registry, which is also readable as a resource.
 */
#include "tools/McpToolset.h"

#include <vector>

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;

namespace {

// Inserted as "options" into socket_open, socket_set_options and socket_listen_accept. It has
// neither required keys nor defaults, so a caller can name just the options to be set, and leaving
// one out is not declared to mean false.
constexpr std::string_view SOCKET_OPTIONS_SCHEMA = R"({
  "type": "object",
  "properties": {
    "tcpNoDelay": {"type": "boolean"},
    "keepAlive": {"type": "boolean"},
    "reuseAddress": {"type": "boolean"},
    "oobInline": {"type": "boolean"},
    "sendBufferSize": {"type": "integer"},
    "receiveBufferSize": {"type": "integer"},
    "soTimeoutMs": {"type": "integer"},
    "lingerSeconds": {"type": "integer"},
    "trafficClass": {"type": "integer"}
  }
})";

// Used by socket_listen_open alone. Options for a connection that comes out of the listener are
// given to socket_listen_accept, which takes the longer list above.
constexpr std::string_view LISTENER_OPTIONS_SCHEMA = R"({
  "type": "object",
  "properties": {
    "reuseAddress": {"type": "boolean"},
    "receiveBufferSize": {"type": "integer"},
    "soTimeoutMs": {"type": "integer"}
  }
})";

// Both tunnel tools; the four TCP arguments are required for "unix" too.
constexpr std::string_view TUNNEL_SCHEMA = R"({"type": "object", "properties": {
      "sshHandle": {"type": "string"},
      "protocol": {"type": "string", "default": "tcp", "enum": ["tcp", "unix"]},
      "bindAddress": {"type": "string"},
      "bindPort": {"type": "integer"},
      "destinationAddress": {"type": "string"},
      "destinationPort": {"type": "integer"},
      "bindPath": {"type": "string"},
      "destinationPath": {"type": "string"}},
    "required": ["sshHandle", "bindAddress", "bindPort", "destinationAddress", "destinationPort"]})";

// Builds the schema for a tool whose one argument is a handle. For "sshHandle" the result has a
// string property of that name and "required": ["sshHandle"]. Tools other than the close tools use
// it too, for example ssh_status and sftp_pwd.
std::string closeSchema(std::string_view argument) {
    // The braces decide the JSON types: pairs that start with a string become objects, and the
    // single name in braces after "required" becomes a one-element array, as JSON Schema demands.
    Json schema = {{"type", "object"},
                   {"properties", {{std::string(argument), {{"type", "string"}}}}},
                   {"required", {std::string(argument)}}};
    return schema.dump();
}

// Adds an "options" property to a schema text. The "required" list is left alone, so options can
// always be omitted.
std::string withOptions(std::string_view schemaText, std::string_view optionsSchema) {
    // Parsing throws on malformed text. This happens while the catalogue is built, so a typing
    // error in one of these schemas shows at start-up and not at the first call.
    Json schema = Json::parse(schemaText);
    schema["properties"]["options"] = Json::parse(optionsSchema);
    return schema.dump();
}

// The operation of one gated tool, given the services its executor holds.
using ExecutorFactory = std::function<McpToolset::ToolExecutor(
    const std::shared_ptr<app::HandleRegistry>&, const std::shared_ptr<device::HalvardService>&)>;

// One tool before it is bound to any service. The name has to agree with the gate's own table,
// since runGated looks the tool up there by name and refuses one it does not find.
struct CatalogueEntry {
    std::string name;
    std::string description;
    std::string schema;
    ExecutorFactory executor;  // empty for get_version
};

// Adapts a plain operation in two steps: the outer function takes the services at registration,
// the inner one the arguments at each call. This lets the catalogue be written down without any
// service at hand.
ExecutorFactory withRegistry(mcp::CallToolResult (*operation)(const Json&, app::HandleRegistry&)) {
    return [operation](const std::shared_ptr<app::HandleRegistry>& registry,
                       const std::shared_ptr<device::HalvardService>&) -> McpToolset::ToolExecutor {
        // The shared pointer is captured by value, so the registry lives at least as long as the
        // executor. It is dereferenced without a test and therefore must not be null at
        // registration.
        return [operation, registry](const Json& args) { return operation(args, *registry); };
    };
}

// An operation that also needs the device-registration service.
ExecutorFactory withRegistryAndHalvard(
    mcp::CallToolResult (*operation)(const Json&, app::HandleRegistry&,
                                     const std::shared_ptr<device::HalvardService>&)) {
    // Used for ssh_connect. The device service is handed on as a shared pointer and not
    // dereferenced here, so the operation itself has to deal with a null one.
    return [operation](const std::shared_ptr<app::HandleRegistry>& registry,
                       const std::shared_ptr<device::HalvardService>& halvard)
               -> McpToolset::ToolExecutor {
        return [operation, registry, halvard](const Json& args) {
            return operation(args, *registry, halvard);
        };
    };
}

// A device registration tool: the service, not the registry.
ExecutorFactory withHalvard(
    mcp::CallToolResult (*operation)(const Json&, const std::shared_ptr<device::HalvardService>&)) {
    // The registry parameter stays unnamed but must remain, because all factories share one
    // signature. A null service is passed through; the operations then report it at the call.
    return [operation](const std::shared_ptr<app::HandleRegistry>&,
                       const std::shared_ptr<device::HalvardService>& halvard)
               -> McpToolset::ToolExecutor {
        return [operation, halvard](const Json& args) { return operation(args, halvard); };
    };
}

// A close tool: reads its handle argument outside any failure handling, closes through the
// registry and reports the registry's answer.
ExecutorFactory closeTool(std::string argument, std::string kind,
                          bool (*close)(app::HandleRegistry&, const std::string&,
                                        std::string_view)) {
    // The close function is a plain function pointer, so lambdas given here must not capture
    // anything. What they need arrives as parameters, the kind among them.
    return [argument, kind, close](
               const std::shared_ptr<app::HandleRegistry>& registry,
               const std::shared_ptr<device::HalvardService>&) -> McpToolset::ToolExecutor {
        return [argument, kind, close, registry](const Json& args) {
            // The dereference relies on the required form of stringArg not returning empty.
            std::string id = *H::stringArg(args, argument, true);
            // The kind serves twice: closeByKind selects the registry's handle type by it, and
            // closeResult shows it to the caller as "type" or in the error text. Renaming one
            // changes both.
            return McpToolset::closeResult(kind, close(*registry, id, kind));
        };
    };
}

// Translates the text kind of a close tool into the registry's handle type. For "sftpfile" the
// loop passes three entries and closes as SFTPFILE.
bool closeByKind(app::HandleRegistry& registry, const std::string& id, std::string_view kind) {
    static const std::pair<std::string_view, app::HandleKind> KINDS[] = {
        {"socket", app::HandleKind::SOCKET},
        {"socketlistener", app::HandleKind::SOCKETLISTENER},
        {"sftp", app::HandleKind::SFTP},
        {"sftpfile", app::HandleKind::SFTPFILE},
    };
    for (const auto& [name, k] : KINDS) {
        if (name == kind) {
            return registry.closeAndRemove(k, id);
        }
    }
    // A kind missing from the table closes nothing and looks to the caller like an unknown handle.
    // A new close tool that uses this function therefore needs its row above, spelled as in the
    // catalogue.
    return false;
}

// The plain expect command tools.
constexpr std::string_view EXPECT_COMMAND_SCHEMA = R"({"type": "object", "properties": {
                       "expectShellHandle": {"type": "string"},
                       "cmd": {"type": "string"}},
                     "required": ["expectShellHandle", "cmd"]})";

// Shared by sftp_cd and sftp_rmdir, the tools that take a path and nothing else.
constexpr std::string_view SFTP_PATH_SCHEMA = R"({"type": "object", "properties": {
      "sftpHandle": {"type": "string"},
      "path": {"type": "string"}},
    "required": ["sftpHandle", "path"]})";

// sftp_pwd to sftp_file_write, in catalogue order.
void addSftpTools(std::vector<CatalogueEntry>& c) {
    // The handle is the whole input, so the schema for close tools fits here as well.
    c.push_back({"sftp_pwd", "Get the current remote working directory of an SFTP client.",
                 closeSchema("sftpHandle"), withRegistry(&McpToolset::sftpPwd)});
    c.push_back({"sftp_cd", "Change the current remote working directory of an SFTP client.",
                 std::string(SFTP_PATH_SCHEMA), withRegistry(&McpToolset::sftpCd)});
    // The path is not required, unlike in most of the tools that follow, so the operation has to
    // cope with its absence. The defaults in these schemas inform the client; they do not fill in
    // arguments by themselves.
    c.push_back({"sftp_ls", "List files in a remote directory.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "path": {"type": "string"},
                       "filter": {"type": "string"},
                       "regexFilter": {"type": "boolean", "default": false},
                       "maximumFiles": {"type": "integer", "default": 0}},
                     "required": ["sftpHandle"]})",
                 withRegistry(&McpToolset::sftpLs)});
    // Declares followLink as true, so by default a symbolic link is described by what it points
    // to.
    c.push_back({"sftp_stat", "Get attributes of a remote file or directory.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "path": {"type": "string"},
                       "followLink": {"type": "boolean", "default": true}},
                     "required": ["sftpHandle", "path"]})",
                 withRegistry(&McpToolset::sftpStat)});
    c.push_back({"sftp_mkdir", "Create a remote directory.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "path": {"type": "string"},
                       "parents": {"type": "boolean", "default": false}},
                     "required": ["sftpHandle", "path"]})",
                 withRegistry(&McpToolset::sftpMkdir)});
    c.push_back({"sftp_rmdir", "Remove a remote directory.", std::string(SFTP_PATH_SCHEMA),
                 withRegistry(&McpToolset::sftpRmdir)});
    // Both switches are declared off, so removing a tree has to be asked for explicitly.
    c.push_back({"sftp_rm", "Remove a remote file or directory tree.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "path": {"type": "string"},
                       "recursive": {"type": "boolean", "default": false},
                       "force": {"type": "boolean", "default": false}},
                     "required": ["sftpHandle", "path"]})",
                 withRegistry(&McpToolset::sftpRm)});
    // Takes two paths under their own names, so the shared path schema cannot be used.
    c.push_back({"sftp_rename", "Rename a remote file or directory.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "oldPath": {"type": "string"},
                       "newPath": {"type": "string"},
                       "posix": {"type": "boolean", "default": false}},
                     "required": ["sftpHandle", "oldPath", "newPath"]})",
                 withRegistry(&McpToolset::sftpRename)});
    // The order of the arguments follows the Unix ln command: first what the link points to, then
    // the link itself.
    c.push_back({"sftp_symlink", "Create a symbolic link on the remote server.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "target": {"type": "string"},
                       "linkPath": {"type": "string"}},
                     "required": ["sftpHandle", "target", "linkPath"]})",
                 withRegistry(&McpToolset::sftpSymlink)});
    // Permissions are declared as text and the schema sets no format for them, so checking the
    // value is left to the operation.
    c.push_back({"sftp_chmod", "Change permissions of a remote file or directory.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "path": {"type": "string"},
                       "permissions": {"type": "string"}},
                     "required": ["sftpHandle", "path", "permissions"]})",
                 withRegistry(&McpToolset::sftpChmod)});
    // Neither owner nor group is required, so the schema accepts a call with one, both or neither;
    // it cannot express that at least one is needed.
    c.push_back({"sftp_chown", "Change owner/group of a remote file or directory.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "path": {"type": "string"},
                       "owner": {"type": "string"},
                       "group": {"type": "string"}},
                     "required": ["sftpHandle", "path"]})",
                 withRegistry(&McpToolset::sftpChown)});
    // The declared defaults ask for reading only. A caller who wants to write has to set write,
    // and to set create, truncate or append as needed. The handle returned is the sftpFileHandle
    // of the two tools below and of sftp_file_close.
    c.push_back({"sftp_file_open",
                 "Open a remote file for random access and return an SFTP file handle.",
                 R"({"type": "object", "properties": {
                       "sftpHandle": {"type": "string"},
                       "path": {"type": "string"},
                       "read": {"type": "boolean", "default": true},
                       "write": {"type": "boolean", "default": false},
                       "create": {"type": "boolean", "default": false},
                       "truncate": {"type": "boolean", "default": false},
                       "append": {"type": "boolean", "default": false}},
                     "required": ["sftpHandle", "path"]})",
                 withRegistry(&McpToolset::sftpFileOpen)});
    // The offset is required on each call, so the caller keeps track of the position and not the
    // handle. Reading 100 bytes and then the next 100 takes offsets 0 and 100.
    c.push_back({"sftp_file_read", "Read bytes from an open SFTP file handle at a given offset.",
                 R"({"type": "object", "properties": {
                       "sftpFileHandle": {"type": "string"},
                       "offset": {"type": "integer"},
                       "length": {"type": "integer"},
                       "base64": {"type": "boolean", "default": false}},
                     "required": ["sftpFileHandle", "offset", "length"]})",
                 withRegistry(&McpToolset::sftpFileRead)});
    // base64 is declared true here but false in sftp_file_read and socket_write. A caller who
    // copies data from one to the other should set it on both calls.
    c.push_back({"sftp_file_write", "Write bytes to an open SFTP file handle at a given offset.",
                 R"({"type": "object", "properties": {
                       "sftpFileHandle": {"type": "string"},
                       "offset": {"type": "integer"},
                       "data": {"type": "string"},
                       "base64": {"type": "boolean", "default": true}},
                     "required": ["sftpFileHandle", "offset", "data"]})",
                 withRegistry(&McpToolset::sftpFileWrite)});
}

// The catalogue in registration order.
std::vector<CatalogueEntry> catalogue() {
    // Built afresh on each call and returned by value. Tools are registered in the order of the
    // entries, so moving one changes the order in which they reach the server.
    std::vector<CatalogueEntry> c;
    // The null factory makes an empty std::function, which registerTools takes as the sign to
    // install the version handler without a gate check.
    c.push_back({"get_version", "Get the current and latest available Tarnwell SSH MCP versions.",
                 R"({"type": "object", "properties": {}})", nullptr});
    // The defaults here are repeated in halvardRegister, which applies them when an argument is
    // missing. Only the server address is required.
    c.push_back({"halvard_register",
                 "Register this MCP runtime as an Halvard device using OAuth device flow.",
                 R"({"type": "object", "properties": {
                       "serverUrl": {"type": "string"},
                       "clientId": {"type": "string", "default": "halvard-cli"},
                       "scope": {"type": "string", "default": "signing"},
                       "deviceName": {"type": "string"},
                       "pollIntervalSeconds": {"type": "integer", "default": 5},
                       "maxWaitSeconds": {"type": "integer", "default": 600},
                       "waitForAuthorization": {"type": "boolean", "default": false},
                       "ignoreSslTrust": {"type": "boolean", "default": false},
                       "setDefault": {"type": "boolean", "default": true}},
                     "required": ["serverUrl"]})",
                 withHalvard(&McpToolset::halvardRegister)});
    // With no required argument an empty object is a valid call; the operation then passes an
    // unset server on to the service.
    c.push_back({"halvard_status", "List local Halvard registrations and token state.",
                 R"({"type": "object", "properties": {"serverUrl": {"type": "string"}}})",
                 withHalvard(&McpToolset::halvardStatus)});
    // Takes the same waiting and trust settings as the registration, since each call stands alone
    // and nothing is remembered from the first one.
    c.push_back({"halvard_register_poll",
                 "Poll Halvard OAuth device flow using a previously returned device code.",
                 R"({"type": "object", "properties": {
                       "serverUrl": {"type": "string"},
                       "deviceCode": {"type": "string"},
                       "clientId": {"type": "string", "default": "halvard-cli"},
                       "verificationUri": {"type": "string"},
                       "userCode": {"type": "string"},
                       "pollIntervalSeconds": {"type": "integer", "default": 5},
                       "maxWaitSeconds": {"type": "integer", "default": 600},
                       "ignoreSslTrust": {"type": "boolean", "default": false},
                       "setDefault": {"type": "boolean", "default": true}},
                     "required": ["serverUrl", "deviceCode"]})",
                 withHalvard(&McpToolset::halvardRegisterPoll)});
    // The server is optional but the device is not, so there is no call that revokes without
    // naming a device.
    c.push_back({"halvard_revoke_device", "Revoke an Halvard device by id.",
                 R"({"type": "object", "properties": {
                       "serverUrl": {"type": "string"},
                       "deviceId": {"type": "string"},
                       "ignoreSslTrust": {"type": "boolean", "default": false}},
                     "required": ["deviceId"]})",
                 withHalvard(&McpToolset::halvardRevokeDevice)});
    // The secrets are named password and privateKeyPassphrase, the very names
    // safeConfirmationArguments leaves out when a refused call is echoed; a renamed or added
    // secret must be covered there. confirm is the argument the refusal asks to be set to true.
    // The idle timeout has no default, because absent and 0 differ: 0 switches the timeout off,
    // absent leaves it as configured.
    c.push_back({"ssh_connect", "Open an SSH connection and return a handle.",
                 R"({"type": "object", "properties": {
                       "host": {"type": "string"},
                       "port": {"type": "integer", "default": 22},
                       "username": {"type": "string"},
                       "password": {"type": "string"},
                       "privateKeyPath": {"type": "string"},
                       "privateKeyPassphrase": {"type": "string"},
                       "keyboardInteractivePassword": {"type": "boolean", "default": false},
                       "connectTimeoutMs": {"type": "integer", "default": 30000},
                       "idleConnectionTimeoutSeconds": {"type": "integer", "minimum": 0,
                         "description": "Override the established SSH connection idle timeout in seconds. Use 0 to disable it."},
                       "halvardEnabled": {"type": "boolean", "default": true},
                       "fallbackAuthentication": {"type": "boolean", "default": true},
                       "halvardServer": {"type": "string"},
                       "halvardIgnoreSslTrust": {"type": "boolean", "default": false},
                       "halvardCertificateType": {"type": "string", "default": "ED25519"},
                       "halvardTimezone": {"type": "string"},
                       "confirm": {"type": "boolean", "default": false}},
                     "required": ["host", "username"]})",
                 withRegistryAndHalvard(&McpToolset::sshConnect)});
    c.push_back({"ssh_status", "Get status for one SSH handle.", closeSchema("sshHandle"),
                 withRegistry(&McpToolset::sshStatus)});
    // The description is read by the calling model, so its text guides behaviour: it says that a
    // directory change does not last and shows how to put it into the command itself.
    c.push_back({"ssh_exec",
                 "Execute one command using an SSH exec request and wait for completion. Each "
                 "call is stateless; shell state, environment changes, and working-directory "
                 "changes are not retained. Include any required directory change in the "
                 "command, for example: cd foo && ./run.",
                 R"({"type": "object", "properties": {
                       "sshHandle": {"type": "string"},
                       "command": {"type": "string"},
                       "timeoutMs": {"type": "integer", "default": 30000},
                       "charset": {"type": "string", "default": "UTF-8"}},
                     "required": ["sshHandle", "command"]})",
                 withRegistry(&McpToolset::sshExec)});
    // SSH handles are closed by their own registry method, so a small lambda takes the place of
    // closeByKind and ignores the kind.
    c.push_back({"ssh_close", "Close an SSH handle.", closeSchema("sshHandle"),
                 closeTool("sshHandle", "ssh",
                           [](app::HandleRegistry& r, const std::string& id, std::string_view) {
                               return r.closeSsh(id);
                           })});
    // host, port and the timeout are top-level arguments, while the socket settings sit together
    // under "options".
    c.push_back({"socket_open", "Open a local raw TCP socket and return a handle.",
                 withOptions(R"({"type": "object", "properties": {
                       "host": {"type": "string"},
                       "port": {"type": "integer"},
                       "connectTimeoutMs": {"type": "integer", "default": 30000}},
                     "required": ["host", "port"]})",
                             SOCKET_OPTIONS_SCHEMA),
                 withRegistry(&McpToolset::socketOpen)});
    c.push_back({"socket_status", "Get status and metadata for one socket handle.",
                 R"({"type": "object", "properties": {"socketHandle": {"type": "string"}},
                     "required": ["socketHandle"]})",
                 withRegistry(&McpToolset::socketStatus)});
    // Only the handle is required. A call without options passes the schema, so the operation must
    // accept that there may be nothing to set.
    c.push_back({"socket_set_options", "Update options on an open socket handle.",
                 withOptions(R"({"type": "object", "properties": {
                       "socketHandle": {"type": "string"}},
                     "required": ["socketHandle"]})",
                             SOCKET_OPTIONS_SCHEMA),
                 withRegistry(&McpToolset::socketSetOptions)});
    // base64 is declared false, so data is taken as text unless the caller says otherwise; bytes
    // that are not valid text need base64=true.
    c.push_back({"socket_write", "Write bytes to an open socket handle.",
                 R"({"type": "object", "properties": {
                       "socketHandle": {"type": "string"},
                       "data": {"type": "string"},
                       "base64": {"type": "boolean", "default": false},
                       "flush": {"type": "boolean", "default": true}},
                     "required": ["socketHandle", "data"]})",
                 withRegistry(&McpToolset::socketWrite)});
    // Both limits are optional: maxBytes bounds the size of one answer and waitMs the time spent
    // on it. A longer stream takes repeated calls.
    c.push_back({"socket_read", "Read bytes from an open socket handle.",
                 R"({"type": "object", "properties": {
                       "socketHandle": {"type": "string"},
                       "maxBytes": {"type": "integer", "default": 8192},
                       "waitMs": {"type": "integer", "default": 250},
                       "base64": {"type": "boolean", "default": false}},
                     "required": ["socketHandle"]})",
                 withRegistry(&McpToolset::socketRead)});
    // The kind "socket" has to be spelled as in the table of closeByKind; the same holds for the
    // listener, SFTP and SFTP file entries further down.
    c.push_back({"socket_close", "Close a socket handle.", closeSchema("socketHandle"),
                 closeTool("socketHandle", "socket", closeByKind)});
    c.push_back({"socket_listen_open",
                 "Open a local listening socket and return a listener handle.",
                 withOptions(R"({"type": "object", "properties": {
                       "bindAddress": {"type": "string", "default": "127.0.0.1"},
                       "bindPort": {"type": "integer"},
                       "backlog": {"type": "integer", "default": 50}},
                     "required": ["bindPort"]})",
                             LISTENER_OPTIONS_SCHEMA),
                 withRegistry(&McpToolset::socketListenOpen)});
    // Takes the options of a connected socket and not those of a listener, since they concern the
    // accepted connection whose socket handle is returned. The listener itself stays open under
    // its own handle until socket_listen_close.
    c.push_back({"socket_listen_accept",
                 "Accept a connection from a listener handle and return a socket handle.",
                 withOptions(R"({"type": "object", "properties": {
                       "socketListenerHandle": {"type": "string"},
                       "timeoutMs": {"type": "integer", "default": 30000}},
                     "required": ["socketListenerHandle"]})",
                             SOCKET_OPTIONS_SCHEMA),
                 withRegistry(&McpToolset::socketListenAccept)});
    c.push_back({"socket_listen_close", "Close a listener socket handle.",
                 closeSchema("socketListenerHandle"),
                 closeTool("socketListenerHandle", "socketlistener", closeByKind)});
    // The handle returned serves shell_read and shell_write directly or can be given to
    // expect_open. command is optional and covers the exec case the description mentions.
    c.push_back({"shell_open",
                 "Open an interactive shell or legacy exec channel on an SSH connection. Use "
                 "ssh_exec for a single stateless command.",
                 R"({"type": "object", "properties": {
                       "sshHandle": {"type": "string"},
                       "pty": {"type": "boolean", "default": true},
                       "term": {"type": "string", "default": "xterm"},
                       "cols": {"type": "integer", "default": 120},
                       "rows": {"type": "integer", "default": 40},
                       "command": {"type": "string"},
                       "timeoutMs": {"type": "integer", "default": 30000}},
                     "required": ["sshHandle"]})",
                 withRegistry(&McpToolset::shellOpen)});
    // appendNewline is declared true, so a command line is completed without the caller adding the
    // line end; raw input such as a single key press needs false.
    c.push_back({"shell_write", "Write data to an open shell handle.",
                 R"({"type": "object", "properties": {
                       "shellHandle": {"type": "string"},
                       "data": {"type": "string"},
                       "appendNewline": {"type": "boolean", "default": true}},
                     "required": ["shellHandle", "data"]})",
                 withRegistry(&McpToolset::shellWrite)});
    // Has no waiting time, unlike socket_read: the description promises what is available, so a
    // caller may have to ask again for later output.
    c.push_back({"shell_read", "Read available stdout/stderr bytes from a shell handle.",
                 R"({"type": "object", "properties": {
                       "shellHandle": {"type": "string"},
                       "maxBytes": {"type": "integer", "default": 8192},
                       "base64": {"type": "boolean", "default": false}},
                     "required": ["shellHandle"]})",
                 withRegistry(&McpToolset::shellRead)});
    // Closes through closeShell, which takes no kind, hence the unnamed last parameter.
    c.push_back({"shell_close", "Close a shell handle.", closeSchema("shellHandle"),
                 closeTool("shellHandle", "shell",
                           [](app::HandleRegistry& r, const std::string& id, std::string_view) {
                               return r.closeShell(id);
                           })});
    // os has no default because leaving it out has a meaning of its own: the operation then uses
    // the identification of the SSH server. The remaining defaults match those in expectShellOpen.
    c.push_back({"expect_open",
                 "Create an ExpectShell from an existing shell handle and return an "
                 "expectShellHandle.",
                 R"({"type": "object", "properties": {
                       "shellHandle": {"type": "string"},
                       "os": {"type": "string"},
                       "startupTimeoutSeconds": {"type": "integer", "default": 30},
                       "detectSettings": {"type": "boolean", "default": true},
                       "encoding": {"type": "string"},
                       "passwordPrompt": {"type": "string"},
                       "passwordErrorText": {"type": "string"}},
                     "required": ["shellHandle"]})",
                 withRegistry(&McpToolset::expectShellOpen)});
    // Closes the handle through the registry without calling exit() on the shell from here, which
    // is what expect_exit does first.
    c.push_back({"expect_close", "Close an expectShellHandle.", closeSchema("expectShellHandle"),
                 closeTool("expectShellHandle", "expectshell",
                           [](app::HandleRegistry& r, const std::string& id, std::string_view) {
                               return r.closeExpectShell(id);
                           })});
    c.push_back({"expect_get_character_encoding",
                 "Get the configured character encoding for an expect shell.", closeSchema("expectShellHandle"),
                 withRegistry(&McpToolset::expectShellGetCharacterEncoding)});
    c.push_back({"expect_set_character_encoding", "Set the character encoding for an expect shell.",
                 R"({"type": "object", "properties": {
                       "expectShellHandle": {"type": "string"},
                       "characterEncoding": {"type": "string"}},
                     "required": ["expectShellHandle", "characterEncoding"]})",
                 withRegistry(&McpToolset::expectShellSetCharacterEncoding)});
    // Needs a factory of its own, since the operation takes the arguments only and fits none of
    // the adapters above. The tool remains listed so that a caller gets an answer naming the
    // replacement.
    c.push_back({"expect_set_shell_init_timeout",
                 "Set the global ExpectShell shell-init timeout (legacy static setting).",
                 R"({"type": "object", "properties": {"timeoutMs": {"type": "integer"}},
                     "required": ["timeoutMs"]})",
                 [](const std::shared_ptr<app::HandleRegistry>&,
                    const std::shared_ptr<device::HalvardService>&) -> McpToolset::ToolExecutor {
                     return [](const Json& args) {
                         return McpToolset::expectShellSetShellInitTimeout(args);
                     };
                 }});
    c.push_back({"expect_in_startup",
                 "Check whether the expect shell is still in startup detection mode.", closeSchema("expectShellHandle"),
                 withRegistry(&McpToolset::expectShellInStartup)});
    // The prompt is called passwordPrompt here and promptExpression in expect_sudo. The operations
    // read exactly these names, so a rename on one side alone would make the argument silently
    // ineffective.
    c.push_back({"expect_su", "Run su and return a child expectShellHandle when successful.",
                 R"({"type": "object", "properties": {
                       "expectShellHandle": {"type": "string"},
                       "cmd": {"type": "string"},
                       "password": {"type": "string"},
                       "passwordPrompt": {"type": "string"}},
                     "required": ["expectShellHandle", "cmd"]})",
                 withRegistry(&McpToolset::expectShellSu)});
    // waitFor is declared, but the operation refuses false, as the shell must be ready for the
    // next command when the call returns.
    c.push_back({"expect_sudo", "Run sudo and return process status, output, and exit code.",
                 R"({"type": "object", "properties": {
                       "expectShellHandle": {"type": "string"},
                       "cmd": {"type": "string"},
                       "password": {"type": "string"},
                       "promptExpression": {"type": "string"},
                       "waitFor": {"type": "boolean", "default": true}},
                     "required": ["expectShellHandle", "cmd"]})",
                 withRegistry(&McpToolset::expectShellSudo)});
    c.push_back({"expect_is_closed", "Check whether an expect shell has been closed.", closeSchema("expectShellHandle"),
                 withRegistry(&McpToolset::expectShellIsClosed)});
    // Goes through an operation and not closeTool, because the remote shell has to be left before
    // the handle is closed.
    c.push_back({"expect_exit", "Exit the current shell and close the expect shell handle.",
                 closeSchema("expectShellHandle"), withRegistry(&McpToolset::expectShellExit)});
    c.push_back({"expect_get_newline",
                 "Get the newline sequence used by the remote shell OS profile.", closeSchema("expectShellHandle"),
                 withRegistry(&McpToolset::expectShellGetNewline)});
    // This entry and the two after it take the same arguments and differ in the result: the
    // output, the exit code, or only the fact that the command was run.
    c.push_back({"expect_execute_with_output", "Execute a command and return command output.",
                 std::string(EXPECT_COMMAND_SCHEMA),
                 withRegistry(&McpToolset::expectShellExecuteWithOutput)});
    c.push_back({"expect_execute_with_exit_code", "Execute a command and return its exit code.",
                 std::string(EXPECT_COMMAND_SCHEMA),
                 withRegistry(&McpToolset::expectShellExecuteWithExitCode)});
    c.push_back({"expect_execute", "Execute a command without returning output.",
                 std::string(EXPECT_COMMAND_SCHEMA), withRegistry(&McpToolset::expectShellExecute)});
    // The full form of the command tools: its result has both exit code and output. consume=false
    // is refused by the operation, because no handle for a running process is kept.
    c.push_back({"expect_execute_command",
                 "Execute a command with advanced options and return process status.",
                 R"({"type": "object", "properties": {
                       "expectShellHandle": {"type": "string"},
                       "cmd": {"type": "string"},
                       "matchPromptMarker": {"type": "boolean", "default": false},
                       "consume": {"type": "boolean", "default": true},
                       "charset": {"type": "string"}},
                     "required": ["expectShellHandle", "cmd"]})",
                 withRegistry(&McpToolset::expectShellExecuteCommand)});
    c.push_back({"expect_get_num_commands_executed",
                 "Get the number of commands executed through this expect shell.", closeSchema("expectShellHandle"),
                 withRegistry(&McpToolset::expectShellGetNumCommandsExecuted)});
    c.push_back({"expect_get_os_type", "Get the legacy OS type code detected by expect shell.",
                 closeSchema("expectShellHandle"), withRegistry(&McpToolset::expectShellGetOsType)});
    c.push_back({"expect_get_os_description",
                 "Get the detected OS description for this expect shell.", closeSchema("expectShellHandle"),
                 withRegistry(&McpToolset::expectShellGetOsDescription)});
    // The handle returned is the sftpHandle that the tools added by addSftpTools expect.
    c.push_back({"sftp_open", "Open an SFTP client from an SSH handle.",
                 R"({"type": "object", "properties": {
                       "sshHandle": {"type": "string"},
                       "remotePath": {"type": "string", "default": "/"}},
                     "required": ["sshHandle"]})",
                 withRegistry(&McpToolset::sftpOpen)});
    c.push_back({"sftp_close", "Close an SFTP handle.", closeSchema("sftpHandle"),
                 closeTool("sftpHandle", "sftp", closeByKind)});
    // The call stands between the entries that close an SFTP handle and an SFTP file handle, so
    // its place here fixes the catalogue order of the whole group.
    addSftpTools(c);
    c.push_back({"sftp_file_close", "Close an SFTP file handle.", closeSchema("sftpFileHandle"),
                 closeTool("sftpFileHandle", "sftpfile", closeByKind)});
    // Both tunnel tools share one schema, so a change to its arguments affects the two directions
    // alike.
    c.push_back({"tunnel_open_local", "Open a local tunnel and return a handle.",
                 std::string(TUNNEL_SCHEMA), withRegistry(&McpToolset::tunnelOpenLocal)});
    c.push_back({"tunnel_open_remote", "Open a remote tunnel and return a handle.",
                 std::string(TUNNEL_SCHEMA), withRegistry(&McpToolset::tunnelOpenRemote)});
    // Has an operation of its own; closeByKind has no row for tunnels, and going through it would
    // report each close as failed.
    c.push_back({"tunnel_close", "Close a tunnel handle.", closeSchema("tunnelHandle"),
                 withRegistry(&McpToolset::tunnelClose)});
    // scp_copy_to, scp_copy_from
    c.push_back({"scp_copy_to", "Upload files to a remote host using legacy SCP via an SSH handle.",
                 R"({"type": "object", "properties": {
                       "sshHandle": {"type": "string"},
                       "localPath": {"type": "string"},
                       "remotePath": {"type": "string"},
                       "recursive": {"type": "boolean", "default": false}},
                     "required": ["sshHandle", "localPath", "remotePath"]})",
                 withRegistry(&McpToolset::scpCopyTo)});
    // The same arguments as scp_copy_to, with source and destination exchanged in meaning:
    // remotePath is read and localPath is written.
    c.push_back({"scp_copy_from",
                 "Download files from a remote host using legacy SCP via an SSH handle.",
                 R"({"type": "object", "properties": {
                       "sshHandle": {"type": "string"},
                       "remotePath": {"type": "string"},
                       "localPath": {"type": "string"},
                       "recursive": {"type": "boolean", "default": false}},
                     "required": ["sshHandle", "remotePath", "localPath"]})",
                 withRegistry(&McpToolset::scpCopyFrom)});
    return c;
}

}  // namespace

// Installs the catalogue and the handle resource on the server. The lambdas are called long after
// this function has returned, so they hold their own shared pointers and refer to no local
// variable.
void McpToolset::registerTools(mcp::ServerDescription& server,
                               std::shared_ptr<app::HandleRegistry> registry,
                               std::shared_ptr<const app::ToolGate> gate,
                               std::shared_ptr<device::HalvardService> halvard,
                               std::shared_ptr<app::UpdateService> updates, bool debugRequests,
                               bool stdioTransport) {
    // Set before the first tool is installed, so that no handler can run with the settings still
    // missing.
    H::setDebugRequests(debugRequests);
    H::setStdioTransport(stdioTransport);

    // The range-for keeps the temporary vector alive for the loop only. Handlers outlive it and
    // must not keep a reference to entry.
    for (auto& entry : catalogue()) {
        mcp::Tool descriptor = H::tool(entry.name, entry.description, entry.schema);
        if (!entry.executor) {
            // Asks the update service and needs neither arguments nor the registry, which is why
            // it is installed directly and not through runGated.
            server.tool(std::move(descriptor),
                        [updates](mcp::ServerExchange&, const mcp::CallToolRequest&) {
                            return getVersion(*updates);
                        });
            continue;
        }
        // Here the services are bound, once per tool; from now on the executor needs nothing but
        // the arguments of a call.
        ToolExecutor executor = entry.executor(registry, halvard);
        server.tool(std::move(descriptor),
                    [gate, executor](mcp::ServerExchange&, const mcp::CallToolRequest& request) {
                        // Each call passes through runGated, with the executor as a copy owned by
                        // the handler. A tool installed without this step would skip the
                        // confirmation.
                        return runGated(*gate, request, executor);
                    });
    }

    mcp::Resource handles;
    handles.uri = std::string(HANDLES_URI);
    handles.name = "Tarnwell Handle Registry";
    handles.description = "Current SSH/SFTP/shell/expect-shell/tunnel handles and status";
    handles.mimeType = "application/json";
    // The snapshot is taken at each read, so the text shows the handles as they are then and not
    // as they were at registration. The answer repeats the URI that was asked for.
    server.resource(std::move(handles),
                    [registry](mcp::ServerExchange&, const mcp::ReadResourceRequest& request) {
                        mcp::ReadResourceResult result;
                        result.contents.push_back(mcp::ResourceContents::ofText(
                            request.uri, "application/json", H::asJson(registry->snapshot())));
                        return result;
                    });
    // The build ships no tool-set extensions.
}

mcp::CallToolResult McpToolset::runGated(const app::ToolGate& gate,
                                         const mcp::CallToolRequest& request,
                                         const ToolExecutor& executor) {
    // Taken once and used for both the gate and the executor, so what is run is exactly what was
    // checked.
    const Json args = H::toolArgs(request);
    const app::StandardGatedTool* entry = app::StandardGatedTool::fromToolName(request.name);
    // A tool that is in the catalogue but not in the gate's table ends here and is not run. A new
    // tool therefore needs an entry in both places.
    if (entry == nullptr) {
        return H::error("Unknown gated tool: " + request.name);
    }
    // An empty answer from the gate means go ahead; otherwise it holds the reason for the refusal,
    // and the executor is not called.
    if (auto refusal = gate.verify(*entry, args)) {
        return confirmationRequired(*refusal, *entry, args);
    }
    // There is no failure handling at this level: an exception from an executor that reads its
    // arguments outside guardedTool goes on to the server.
    return executor(args);
}

// Copies the arguments for the echo in a refusal, without the secret ones. From host, password and
// confirm, host and confirm remain.
Json McpToolset::safeConfirmationArguments(const Json& args) {
    Json out = Json::object();
    // Arguments that are not an object have no keys to judge by, so nothing of them is echoed.
    if (!args.is_object()) {
        return out;
    }
    for (auto it = args.begin(); it != args.end(); ++it) {
        // The two names are compared exactly, and isSensitiveKey may add more. Only top-level keys
        // are looked at, so a new secret argument should be a top-level one and be covered by this
        // test.
        if (it.key() == "password" || it.key() == "privateKeyPassphrase" ||
            H::isSensitiveKey(it.key())) {
            continue;
        }
        out[it.key()] = it.value();
    }
    return out;
}

// Answers a refused call with an ok result and not an error, so the caller can tell "ask the user"
// from a failure by approved=false. Nothing has been run and nothing is remembered: the next call
// has to bring all arguments again, including the secrets missing from the echo, plus
// confirm=true.
mcp::CallToolResult McpToolset::confirmationRequired(const std::string& refusal,
                                                     const app::GatedTool& tool, const Json& args) {
    Json result = Json::object();
    result["approved"] = false;
    result["policy"] = "prompt";
    result["message"] = refusal;
    result["tool"] = std::string(tool.toolName());
    result["arguments"] = safeConfirmationArguments(args);
    result["next"] = "Call again with confirm=true to continue.";
    return H::ok(result);
}

mcp::CallToolResult McpToolset::getVersion(const app::UpdateService& updates) {
    Json result = Json::object();
    result["currentVersion"] = updates.currentVersion();
    auto available = updates.availableVersion();
    // The key is present in any case and is null when the service has no available version to
    // report.
    result["availableVersion"] = available ? Json(*available) : Json(nullptr);
    return H::ok(result);
}

// Gives the close tools one common answer. The registry's false does not say whether the handle
// was unknown or the close failed, so the error text names both.
mcp::CallToolResult McpToolset::closeResult(std::string_view kind, bool closed) {
    if (!closed) {
        return H::error(std::string(kind) + " handle not found or close failed");
    }
    Json result = Json::object();
    result["type"] = std::string(kind);
    result["closed"] = true;
    return H::ok(result);
}

}  // namespace tarnwell::tools
