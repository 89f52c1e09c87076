/*
 * Checks which source ArtifactVersion takes a version from: installer metadata, a project file,
 * development properties or the fallback DEV_VERSION. The fixture gives each case an empty
 * directory, points user.dir at it and clears the properties that steer the lookup, so a case
 * starts from nothing but what it writes or sets. Files have to be in place before a name's first
 * lookup, because a later change to them is not seen.
 */
#include "app/core/ArtifactVersion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ssh/common/Properties.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;

// Each case uses its own artifact name, since results are cached per group and artifact.
class ArtifactVersionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directory.
        dir = fs::temp_directory_path() /
              ("tw-version-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would otherwise supply old
        // files.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Properties are shared by the whole process and TearDown does not reset them, so each
        // case has to start by undoing what an earlier one set.
        ssh::Properties::set("user.dir", dir.string());
        ssh::Properties::remove("install4j.installationDir");
        ssh::Properties::remove("av.development");
        ssh::Properties::remove("av.devVersion");
        ssh::Properties::remove("av.development.version");
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& rel, const std::string& text) {
        // An output stream does not create missing directories, and rel may be nested, as in
        // .install4j/i4jparams.conf.
        fs::create_directories((dir / rel).parent_path());
        // The temporary stream is closed at the end of this statement, so the text can be read as
        // soon as write returns.
        std::ofstream(dir / rel) << text;
    }
    fs::path dir;
};

TEST_F(ArtifactVersionTest, NothingFoundGivesDevVersion) {
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-none").version, "DEV_VERSION");
}

TEST_F(ArtifactVersionTest, EmbeddedBuildPropertiesGiveTheProjectVersion) {
    auto meta = ArtifactVersion::findBuildMeta("com.corvane", "tarnwell-ssh-mcp");
    ASSERT_TRUE(meta);
    EXPECT_NE(meta->find("version="), std::string_view::npos);
    EXPECT_FALSE(ArtifactVersion::findBuildMeta("com.corvane", "other"));
    std::string v = ArtifactVersion::current();
    EXPECT_FALSE(v.empty());
    EXPECT_NE(v, "DEV_VERSION");
}

TEST_F(ArtifactVersionTest, DevelopmentOverrideIsNotCachedNorChanged) {
    ssh::Properties::set("av.development", "TRUE");
    ssh::Properties::set("av.devVersion", "9.9-SNAPSHOT");
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-dev").version, "9.9-SNAPSHOT");
    // With both properties set, av.development.version wins: 8.8 replaces 9.9-SNAPSHOT.
    ssh::Properties::set("av.development.version", "8.8");
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-dev").version, "8.8");
    // Both version properties are still set here, so the fallback shows that they count only while
    // the flag is on.
    ssh::Properties::remove("av.development");
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-dev").version, "DEV_VERSION");
}

TEST_F(ArtifactVersionTest, InstallerMetadataWinsAndSnapshotBecomesZero) {
    write(
        ".install4j/i4jparams.conf",
        R"(<?xml version="1.0"?><config><x><general applicationVersion="1.4-SNAPSHOT"/></x></config>)");
    // This file matches the artifact too and offers 7, so the answer 1.4-0 shows that the
    // installer metadata comes first.
    write("pom.xml", "<project><name>a-inst</name><group>g</group><version>7</version></project>");
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-inst").version, "1.4-0");
    // Cached: a changed file is not read again.
    fs::remove(dir / ".install4j/i4jparams.conf");
    // Without the cache the project file would now answer with 7.
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-inst").version, "1.4-0");
}

TEST_F(ArtifactVersionTest, InstallerDirectoryFromItsProperty) {
    fs::path other = dir / "install";
    write("install/.install4j/i4jparams.conf", R"(<c><general applicationVersion="5.1"/></c>)");
    ssh::Properties::set("install4j.installationDir", other.string());
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-instdir").version, "5.1");
}

TEST_F(ArtifactVersionTest, BadInstallerMetadataFallsThroughToProjectFile) {
    struct Case {
        const char* name;
        const char* metadata;
    };
    // The attribute is missing, the XML is cut short, or the element is the root instead of a
    // child.
    const Case cases[] = {
        {"a-noattr", R"(<c><general other="1"/></c>)"},
        {"a-broken", R"(<c><general applicationVersion="1")"},
        {"a-rootonly", R"(<general applicationVersion="1"/>)"},
    };
    for (const auto& c : cases) {
        write(".install4j/i4jparams.conf", c.metadata);
        write("pom.xml", std::string("<project><name>") + c.name +
                             "</name><group>g</group><version>2.0</version></project>");
        // A name of its own per round keeps the cached 2.0 of one round from answering the next.
        EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", c.name).version, "2.0") << c.name;
    }
}

TEST_F(ArtifactVersionTest, ProjectFileOfAnotherArtifactIsIgnored) {
    // The group matches and only the name differs, so the group alone is not enough.
    write("pom.xml", "<project><name>other</name><group>g</group><version>3</version></project>");
    EXPECT_EQ(ArtifactVersion::getVersionDetails("*", "g", "a-pom").version, "DEV_VERSION");
}

}  // namespace
}  // namespace tarnwell::app
