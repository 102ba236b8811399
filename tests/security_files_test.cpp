// Least privilege and safe files, checked from outside the program:
//  - what a backup, an offline seeding, the checksum tools and the label
//    tool create is never group- or world-writable, even under umask 000;
//  - under strace: nothing is created outside the agent's home, the
//    destination and the seed folder (in particular nothing in /tmp: the
//    marker "/tmp/REVUTestPerf.debug" is only tested for), every file
//    created in the destination is opened O_NOFOLLOW or O_EXCL, and the
//    only program executed is the configured revu_reader, without a shell;
//  - paths and names holding "..", blanks or shell characters do what
//    they say and nothing else;
//  - the seeding program runs from the configured folder only, never from
//    PATH or through a shell.
#include <gtest/gtest.h>

#include <ftw.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/CTuFile.h"
#include "platform/PlatformInfo.h"
#include "platform/Registry.h"
#include "revu/REVUVolumeReader.h"
#include "revu/db/REVUCheckSumDB.h"
#include "support/DbCheck.h"
#include "support/HostRun.h"
#include "support/RawVolume.h"
#include "support/TestHome.h"

namespace {

// Sets the umask for a scope.
class Umask {
public:
    explicit Umask(mode_t m) : saved_(::umask(m)) {}
    ~Umask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// Runs the test process in another folder for a scope.
class InFolder {
public:
    explicit InFolder(const std::string& dir) {
        if (!::getcwd(saved_, sizeof saved_)) saved_[0] = '\0';
        ok_ = ::chdir(dir.c_str()) == 0;
    }
    ~InFolder() {
        if (saved_[0]) (void)::chdir(saved_);
    }
    bool ok() const { return ok_; }

private:
    char saved_[PATH_MAX];
    bool ok_ = false;
};

std::vector<std::string>* g_writable = nullptr;

// Every file and folder under root that is group- or world-writable.
std::vector<std::string> GroupOrWorldWritable(const std::string& root) {
    std::vector<std::string> out;
    g_writable = &out;
    nftw(root.c_str(),
         [](const char* path, const struct stat* st, int type, struct FTW*) {
             if (type != FTW_SL && (st->st_mode & (S_IWGRP | S_IWOTH)))
                 g_writable->push_back(std::string(path) + " " + std::to_string(st->st_mode & 07777));
             return 0;
         },
         32, FTW_PHYS);
    g_writable = nullptr;
    return out;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class SafeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, ::access(RevuBinary().c_str(), X_OK)) << "build the revu_host target first: " << RevuBinary();
    }
    RunResult Revu(const std::vector<std::string>& args) { return RunProgram(RevuBinary(), args); }

    TempHome home_;
    TempDir dir_;
};

// Under umask 000 every file and folder the programs and the library make
// keeps its group and world write bits off.
TEST_F(SafeFiles, NothingCreatedIsGroupOrWorldWritable) {
    Umask permissive(0);
    RawVolume vol(dir_ / "vol.img", 2 << 20, 4096, 1);
    std::string dest = dir_ / "dest", seed = dir_ / "seed";
    struct Step {
        const char* what;
        std::vector<std::string> args;
    } steps[] = {
        {"full backup", {"backup", "--source", vol.path(), "--dest", dest, "--quiet", "--extent-size", "4096"}},
        {"incremental backup", {"backup", "--source", vol.path(), "--dest", dest, "--quiet"}},
        {"offline seeding", {"backup", "--source", vol.path(), "--offline-seed", seed, "--quiet"}},
        {"label", {"label", "--size", "1048576", "--out", dest + "/label.img"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        RunResult r = Revu(s.args);
        ASSERT_EQ(0, r.exitCode) << r.output;
    }
    // The checksum tools want a file system's used-block map.
    std::string ext4 = dir_ / "ext4.img";
    if (HaveProgram("mkfs.ext4") && RunShell("umask 077 && truncate -s 8M '" + ext4 + "' && mkfs.ext4 -q -F '" + ext4 + "'") == 0) {
        for (const auto& args : {std::vector<std::string>{"checksum", "create", "--source", ext4},
                                 std::vector<std::string>{"backup", "--source", ext4, "--dest", dest + "2", "--quiet"},
                                 std::vector<std::string>{"checksum", "compare", "--source", ext4, "--dest",
                                                          dest + "2"}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            RunResult r = Revu(args);
            ASSERT_EQ(0, r.exitCode) << r.output;
        }
    }
    // The library's own file makers, called directly.
    REVUCheckSumDB db;
    ASSERT_TRUE(db.create(dir_ / "direct.db", 4096, 20).IsSuccess());
    db.close();
    ASSERT_TRUE(FXFile::CopyFile(dir_ / "direct.db", dir_ / "copy.db").IsSuccess());
    std::unique_ptr<REVUVolumeReader> reader(REVUVolumeReader::getVolumeReader(0));
    ASSERT_TRUE(reader != nullptr);
    reader->extentSize = 4096;
    reader->setSnapshot("", vol.path());
    long long count = 0;
    CTuError err;
    void* learnt = reader->getBitmap(count, err);
    std::free(learnt);
    ASSERT_GT(count, 0);
    std::vector<unsigned char> bitmap(static_cast<size_t>((count + 7) / 8), 0x5A);
    std::string prefix = dir_ / "dump";
    std::vector<char> name(prefix.begin(), prefix.end());
    name.push_back('\0');
    CTuError dumpErr;
    EXPECT_TRUE(reader->DumpBitmap(bitmap.data(), name.data(), dumpErr)) << dumpErr.AsString();

    for (const std::string& root : {home_.path(), dir_.path()}) {
        SCOPED_TRACE(root);
        std::vector<std::string> bad = GroupOrWorldWritable(root);
        EXPECT_TRUE(bad.empty()) << bad.size() << " writable by group or others, first: " << bad[0];
    }
}

// What a traced run creates, and where.
struct Trace {
    std::vector<std::string> created;        // paths of creating calls
    std::vector<std::string> createdFlags;   // the open flags of each (for opens)
    std::vector<std::string> executed;       // execve paths
    std::vector<std::string> perfMarkerOps;  // calls naming the perf marker
    std::string raw;
};

// The first quoted argument of a strace line (strace -xx quotes every
// path, bytes as \x escapes).
std::string Quoted(const std::string& line, size_t from, size_t* end) {
    size_t q = line.find('"', from);
    if (q == std::string::npos) return std::string();
    std::string out;
    size_t i = q + 1;
    while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else if (line[i] == '\\' && i + 1 < line.size()) {
            out += line[i + 1];
            i += 2;
        } else {
            out += line[i++];
        }
    }
    if (end) *end = i + 1;
    return out;
}

Trace ReadTrace(const std::string& path) {
    Trace t;
    t.raw = ReadFileBytes(path);
    size_t pos = 0;
    while (pos < t.raw.size()) {
        size_t nl = t.raw.find('\n', pos);
        if (nl == std::string::npos) nl = t.raw.size();
        std::string line = t.raw.substr(pos, nl - pos);
        pos = nl + 1;
        size_t sp = line.find(' ');  // after the process id, padded with blanks
        if (sp == std::string::npos) continue;
        sp = line.find_first_not_of(' ', sp);
        if (sp == std::string::npos) continue;
        std::string call = line.substr(sp, line.find('(', sp) - sp);
        size_t end = 0;
        std::string first = Quoted(line, sp, &end);
        if (first == "/tmp/REVUTestPerf.debug") t.perfMarkerOps.push_back(call);
        // A call that failed (mkdir of a folder that exists) created nothing.
        if (line.find(" = -1 ") != std::string::npos) continue;
        if (call == "execve") {
            t.executed.push_back(first);
        } else if (call == "openat" || call == "open") {
            if (line.find("O_CREAT") != std::string::npos) {
                t.created.push_back(first);
                t.createdFlags.push_back(line.substr(end));
            }
        } else if (call == "creat" || call == "mkdir" || call == "mkdirat" || call == "mknod" ||
                   call == "mknodat") {
            t.created.push_back(first);
            t.createdFlags.push_back("");
        } else if (call == "rename" || call == "renameat" || call == "renameat2" || call == "link" ||
                   call == "linkat" || call == "symlink" || call == "symlinkat") {
            std::string second = Quoted(line, end, nullptr);
            t.created.push_back(second);  // the new name
            t.createdFlags.push_back("");
        }
    }
    return t;
}

bool Under(const std::string& path, const std::string& dir) {
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// Backup (full and incremental) and an offline seeding, under strace.
TEST_F(SafeFiles, CreatesOnlyInItsHomeDestinationAndSeedFolder) {
    if (!HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
    RawVolume vol(dir_ / "vol.img", 2 << 20, 4096, 2);
    std::string dest = dir_ / "dest", seed = dir_ / "seed", log = dir_ / "strace.txt";
    std::vector<std::vector<std::string>> runs = {
        {"backup", "--source", vol.path(), "--dest", dest, "--quiet", "--extent-size", "4096"},
        {"backup", "--source", vol.path(), "--dest", dest, "--quiet"},
        {"backup", "--source", vol.path(), "--offline-seed", seed, "--quiet"},
    };
    std::string program = RevuBinary();
    std::string readerPath = program.substr(0, program.rfind('/')) + "/revu_reader";
    // LeakSanitizer cannot work under ptrace: in a sanitizer build the
    // traced programs run without it (the rest of the suite covers leaks).
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string savedAsan = asan ? asan : "";
    setenv("ASAN_OPTIONS", (savedAsan.empty() ? std::string() : savedAsan + ":") .append("detect_leaks=0").c_str(), 1);
    struct Restore {
        std::string value;
        bool had;
        ~Restore() {
            if (had)
                setenv("ASAN_OPTIONS", value.c_str(), 1);
            else
                unsetenv("ASAN_OPTIONS");
        }
    } restore{savedAsan, asan != nullptr};
    bool sawDatabase = false;
    for (const auto& run : runs) {
        std::vector<std::string> args = {"-f", "-qq", "-xx", "-s", "4096", "-o", log, "-e",
                                         "trace=execve,open,openat,creat,mkdir,mkdirat,mknod,mknodat,rename,renameat,"
                                         "renameat2,link,linkat,symlink,symlinkat,access,faccessat,faccessat2,stat,"
                                         "newfstatat,statx",
                                         program};
        args.insert(args.end(), run.begin(), run.end());
        SCOPED_TRACE(run[0] + " " + run[3] + " " + run[4]);
        RunResult r = RunProgram("/usr/bin/strace", args);
        ASSERT_EQ(0, r.exitCode) << r.output;
        Trace t = ReadTrace(log);
        ASSERT_FALSE(t.executed.empty()) << t.raw.substr(0, 2000);
        EXPECT_EQ(program, t.executed[0]);
        for (size_t i = 1; i < t.executed.size(); ++i) EXPECT_EQ(readerPath, t.executed[i]) << "something else ran";
        for (size_t i = 0; i < t.created.size(); ++i) {
            const std::string& p = t.created[i];
            SCOPED_TRACE(p + " " + t.createdFlags[i]);
            EXPECT_TRUE(Under(p, home_.path()) || Under(p, dest) || Under(p, seed)) << "created outside";
            if (Under(p, dest) && !t.createdFlags[i].empty()) {
                EXPECT_TRUE(t.createdFlags[i].find("O_NOFOLLOW") != std::string::npos ||
                            t.createdFlags[i].find("O_EXCL") != std::string::npos)
                    << "a file in the destination may be created through a planted link";
            }
        }
        // The trace did see the run's own files.
        for (const auto& p : t.created) sawDatabase = sawDatabase || Under(p, home_ / "revudb");
        EXPECT_FALSE(t.perfMarkerOps.empty()) << "the perf marker was not even looked for";
        for (const auto& op : t.perfMarkerOps)
            EXPECT_TRUE(op == "access" || op == "faccessat" || op == "faccessat2" || op == "stat" ||
                        op == "newfstatat" || op == "statx")
                << "the perf marker was " << op << "'d";
    }
    EXPECT_TRUE(sawDatabase) << "the traces hold no checksum database";
}

// Names with "..", blanks and shell characters: a source in such a
// folder, reached through "sub/..", a destination likewise, a volume name
// that looks like a path out of the database folder, mount path and qtree
// with shell syntax. The backup must read and write exactly those files,
// run nothing, and keep its database inside its folder.
TEST_F(SafeFiles, HostilePathsDoWhatTheySay) {
    const std::string odd = "a b;$(touch CANARY)`touch CANARY`|&<>*?'..'";
    std::string srcDir = dir_ / odd;
    ASSERT_EQ(0, ::mkdir(srcDir.c_str(), 0750));
    ASSERT_EQ(0, ::mkdir((srcDir + "/sub").c_str(), 0750));
    RawVolume vol(srcDir + "/vol.img", 1 << 20, 4096, 3);
    std::string source = srcDir + "/sub/../vol.img";
    std::string dest = dir_ / (odd + "/sub/../dest $(touch CANARY)");
    std::string volume = "../../../etc/passwd;$(touch CANARY)";
    TempDir cwd;
    InFolder here(cwd.path());
    ASSERT_TRUE(here.ok());
    for (const char* kind : {"full", "incremental"}) {
        SCOPED_TRACE(kind);
        RunResult r = RunProgram(RevuBinary(), {"backup", "--source", source, "--dest", dest, "--volume", volume,
                                                "--mount-path", "/mnt/my data;`touch CANARY`", "--qtree",
                                                "/q/../..;$(touch CANARY)", "--quiet", "--extent-size", "4096"});
        ASSERT_EQ(0, r.exitCode) << r.output;
    }
    std::string lun = srcDir + "/dest $(touch CANARY)/lun";
    EXPECT_TRUE(Exists(lun)) << "the LUN is not where the destination named it";
    RunResult v = VerifyLun(vol.path(), lun, 4096);
    EXPECT_EQ(0, v.exitCode) << v.output;
    for (const std::string& where : {cwd.path(), dir_.path(), srcDir, home_.path()})
        EXPECT_FALSE(Exists(where + "/CANARY")) << "a shell ran in " << where;
    std::vector<std::string> dbs = DbFilesIn(home_.path());
    ASSERT_EQ(1u, dbs.size());
    std::string name = dbs[0].substr((home_.path() + "/revudb/").size());
    EXPECT_EQ(std::string::npos, name.find('/'));
    EXPECT_TRUE(RecordsNotMatchingLun(dbs[0], lun).empty());
    EXPECT_FALSE(Exists(home_ / "etc")) << "the volume name made a folder";
}

class SeedingProgram : public ::testing::Test {
protected:
    class BareReader : public REVUVolumeReader {
    public:
        void* getBitmap(long long& count, CTuError&) override {
            count = 0;
            return nullptr;
        }
        bool testBitmap(long long, void*, CTuError&) override { return true; }
        bool DumpBitmap(void*, char*, CTuError&) override { return false; }
    };

    // <dir>/revu_reader: records its own path ($0) and its arguments.
    static void StandIn(const std::string& dir, const std::string& record) {
        std::string path = dir + "/revu_reader";
        WriteFileBytes(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + "'\nexit 0\n");
        ASSERT_EQ(0, ::chmod(path.c_str(), 0750));
    }

    CTuError Seed(const std::string& options = "") {
        reader_.jobId = 9;
        if (!options.empty()) {
            EXPECT_FALSE(RegistrySet(kRevuSection, "sREVU_READER_OPTIONS", options).IsError());
        }
        EXPECT_FALSE(RegistrySet(kRevuSection, "sREVU_SEED_OUT_DIR", out_.path()).IsError());
        return reader_.StartREVUReaderForOfflineSeeding("filer", "/q", "/src", "", "", "client", 1 << 20);
    }

    TempHome home_;
    TempDir dir_;
    TempDir out_;
    BareReader reader_;
};

TEST_F(SeedingProgram, RunsFromTheConfiguredFolderWhateverItsName) {
    const std::string record = dir_ / "record";
    struct Row {
        const char* what;
        std::string folder;  // made under dir_
        std::string configured;
    } rows[] = {
        {"blanks and shell characters", "my tools;$(touch CANARY)`touch CANARY`", ""},
        {"a detour through ..", "bin", "sub/../bin"},
    };
    ASSERT_EQ(0, ::mkdir((dir_ / "sub").c_str(), 0750));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string folder = dir_ / r.folder;
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0750));
        StandIn(folder, record);
        std::string configured = dir_ / (r.configured.empty() ? r.folder : r.configured);
        ASSERT_FALSE(RegistrySet(kRevuSection, "sREVU_READER_EXE_DIR", configured).IsError());
        ::unlink(record.c_str());
        CTuError err = Seed("x;$(touch CANARY) `touch CANARY`");
        ASSERT_FALSE(err.IsError()) << err.AsString();
        std::string got = ReadFileBytes(record);
        EXPECT_EQ(0u, got.find(configured + "/revu_reader\n")) << got;
        EXPECT_NE(std::string::npos, got.find("\n-z\nx;$(touch\nCANARY)\n`touch\nCANARY`\n-p\n")) << got;
        EXPECT_FALSE(Exists(folder + "/CANARY"));
        EXPECT_FALSE(Exists(dir_ / "CANARY"));
    }
}

// A folder without revu_reader is a failure to start, even when another
// revu_reader sits on PATH.
TEST_F(SeedingProgram, NeverLookedUpOnPath) {
    std::string onPath = dir_ / "onpath", empty = dir_ / "empty", record = dir_ / "ran";
    ASSERT_EQ(0, ::mkdir(onPath.c_str(), 0750));
    ASSERT_EQ(0, ::mkdir(empty.c_str(), 0750));
    StandIn(onPath, record);
    const char* oldPath = std::getenv("PATH");
    std::string saved = oldPath ? oldPath : "";
    setenv("PATH", (onPath + ":" + saved).c_str(), 1);
    ASSERT_FALSE(RegistrySet(kRevuSection, "sREVU_READER_EXE_DIR", empty).IsError());
    CTuError err = Seed();
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString().find("cannot execute " + empty + "/revu_reader")) << err.AsString();
    EXPECT_FALSE(Exists(record)) << "the revu_reader on PATH ran";
}

// A FIFO where a registry section should be (or any file that is not a
// regular one) is refused at once; reading it would hang the agent.
TEST(RegistryFiles, OnlyRegularFilesAreRead) {
    TempHome home;
    ASSERT_FALSE(RegistrySet(kRevuSection, "iREVU_BLOCK_SIZE", "4096").IsError());
    std::string path = RegistrySectionPath(kRevuSection);
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);  // a hang ends the child with SIGALRM
        std::string value;
        bool found = false;
        CTuError err = RegistryGet(kRevuSection, "iREVU_BLOCK_SIZE", &value, &found);
        ::_exit(err.IsError() && err.ErrNo() == EINVAL && !found ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the read hung" : "the read did not fail with EINVAL");
}

// Without REVU_HOME and HOME, and for a user the password database does not
// know, the agent's home is not put in a folder everyone may write to.
TEST(HomeFolder, NeverInASharedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
    uid_t stranger = 54321;
    while (getpwuid(stranger) && stranger < 60000) ++stranger;
    ASSERT_EQ(nullptr, getpwuid(stranger));
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        unsetenv("REVU_HOME");
        unsetenv("HOME");
        if (::setgid(stranger) != 0 || ::setuid(stranger) != 0) ::_exit(2);
        std::string home = PlatformHomeDirectory();
        ssize_t n = ::write(fds[1], home.data(), home.size());
        ::_exit(n == static_cast<ssize_t>(home.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string home;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) home.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("/var/lib/revu", home);
}

}  // namespace
