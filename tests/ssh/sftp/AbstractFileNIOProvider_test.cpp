// "abfs" URIs and the provider that resolves them to local files of a registered file system.
#include "ssh/sftp/AbstractFileNIOProvider.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "ssh/common/PermissionDeniedException.h"
#include "ssh/sftp/NioFile.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;

std::string refusal(std::string_view uri) {
    try {
        AbstractFileURI::validate(uri);
        return "";
    } catch (const IllegalArgumentException& e) {
        return e.what();
    }
}

TEST(AbstractFileURITest, ValidationNamesTheFirstRuleBroken) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abfs://host/x", ""},
        {"abfs://host/", ""},
        {"abfs:/x", "URI must have an authority"},
        {"abfs:///x", "URI must have an authority"},
        {"abfs:x", "URI must have an authority"},
        {"abfs://host", "URI must have a path"},
        {"abfs://host?q", "URI must have a path"},
        {"abfs://host/x?y", "URI must not have a query part"},
        {"abfs://host/x?", "URI must not have a query part"},
        {"abfs://host/x#f", "URI must not have a fragment part"},
        {"abfs://host/x?y#f", "URI must not have a query part"},
        {"ABFS://host/x", "URI must have abfs scheme"},
        {"file://host/x", "URI must have abfs scheme"},
        {"//host/x", "URI must have abfs scheme"},
        {"", "URI must have abfs scheme"},
        {"abfs://host/a b", "Invalid URI: illegal character at index 13"},
        {"abfs://host/%4", "Invalid URI: malformed escape at index 12"},
        {"abfs://host/a%00b", "Invalid URI: the path holds a NUL"},
    };
    for (const auto& [uri, text] : cases) {
        EXPECT_EQ(refusal(uri), text) << uri;
    }
    const AbstractFileURI parsed("abfs://store/docs/a%20b.txt");
    EXPECT_EQ(parsed.authority(), "store");
    EXPECT_EQ(parsed.path(), "/docs/a b.txt");
}

TEST(AbstractFileNIOProviderTest, PathsResolveInsideTheRegisteredFileSystem) {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path() / ("tw-abfs-" + std::to_string(rd()));
    fs::create_directories(base / "home" / "docs");
    std::ofstream(base / "home" / "docs" / "a.txt") << "a";
    const std::string authority = "store-" + std::to_string(rd());
    auto files = NioFileFactoryBuilder::create().withHome(base / "home").withSandbox(true).build();
    const AbstractFileNIOProvider provider;
    EXPECT_EQ(provider.getScheme(), "abfs");

    auto message = [&](std::string_view uri) {
        try {
            return provider.getPath(uri)->getAbsolutePath();
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    };
    // Nothing is registered by the system itself.
    EXPECT_EQ(message("abfs://" + authority + "/docs/a.txt"),
              "failed: No file system is registered for the authority " + authority);
    ASSERT_TRUE(AbstractFileNIOProvider::registerFileSystem(authority, files));
    EXPECT_FALSE(AbstractFileNIOProvider::registerFileSystem(authority, files));
    EXPECT_EQ(message("abfs://" + authority + "/docs/a.txt"), (base / "home/docs/a.txt").string());
    EXPECT_TRUE(provider.getPath("abfs://" + authority + "/docs/a.txt")->isFile());
    EXPECT_EQ(message("abfs://" + authority + "/"), (base / "home").string());
    // The file system's own rules hold: its sandbox refuses a way out.
    EXPECT_NE(message("abfs://" + authority + "/../outside").find(
                  "failed: You cannot access paths outside of the sandbox path"),
              std::string::npos);
    EXPECT_EQ(message("abfs://" + authority + "/x?y"), "failed: URI must not have a query part");
    EXPECT_TRUE(AbstractFileNIOProvider::unregisterFileSystem(authority));
    EXPECT_FALSE(AbstractFileNIOProvider::unregisterFileSystem(authority));
    EXPECT_EQ(message("abfs://" + authority + "/docs/a.txt"),
              "failed: No file system is registered for the authority " + authority);
    fs::remove_all(base);
}

}  // namespace
}  // namespace tarnwell::ssh
