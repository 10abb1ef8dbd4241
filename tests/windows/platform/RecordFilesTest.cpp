#include "platform/ExclusiveFile.h"
#include "platform/RecordClaim.h"
#include "platform/SigningFiles.h"
#include "platform/windows/FileCalls.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <io.h>

namespace kestrune::platform {
namespace {

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

QStringList namesIn(const QTemporaryDir& folder) {
    return QDir(folder.path())
        .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

DWORD attributesOf(const QString& path) {
    return ::GetFileAttributesW(QDir::toNativeSeparators(path).toStdWString().c_str());
}

TEST(FilesOnWine, AFileIsCreatedOnlyWhereTheNameIsFree) {
    QTemporaryDir folder;
    const QString path = folder.filePath("report.xml");
    EXPECT_EQ(CreateFileExclusively(path, "first"), ExclusiveCreation::Created);
    EXPECT_EQ(CreateFileExclusively(path, "second"), ExclusiveCreation::NameTaken);
    EXPECT_EQ(contents(path), "first");
    ASSERT_TRUE(QDir(folder.path()).mkdir("taken"));
    EXPECT_EQ(CreateFileExclusively(folder.filePath("taken"), "x"), ExclusiveCreation::NameTaken);
    EXPECT_EQ(CreateFileExclusively(folder.filePath("no/report.xml"), "x"),
              ExclusiveCreation::Failed);
    // A file put in a free place shows, though it was written hidden.
    bool replaced = true;
    EXPECT_EQ(ReplaceFileWhole(folder.filePath("new.xml"), "new", FileFolder::Rights::ForTheFolder,
                               &replaced),
              "");
    EXPECT_FALSE(replaced);
    EXPECT_EQ(attributesOf(folder.filePath("new.xml")) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// Writes that fail where a full or pulled disk would, on Wine's files otherwise.
DWORD failWrite = 0, failFlush = 0, failMove = 0;

BOOL WINAPI writeFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD done, LPOVERLAPPED at) {
    if (!failWrite)
        return ::WriteFile(file, data, size, done, at);
    ::SetLastError(failWrite);
    return FALSE;
}
BOOL WINAPI flushFileBuffers(HANDLE file) {
    if (!failFlush)
        return ::FlushFileBuffers(file);
    ::SetLastError(failFlush);
    return FALSE;
}
BOOL WINAPI moveFile(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!failMove)
        return ::MoveFileExW(from, to, flags);
    ::SetLastError(failMove);
    return FALSE;
}

TEST(FileCalls, AFailedWriteLeavesNothingNewAndTheOldFileAsItWas) {
    const struct {
        DWORD write, flush, move;
    } cases[] = {
        {ERROR_DISK_FULL, 0, 0}, {0, ERROR_DEVICE_REMOVED, 0}, {0, 0, ERROR_ACCESS_DENIED}};
    FileCalls calls = systemFileCalls();
    calls.writeFile = &writeFile;
    calls.flushFileBuffers = &flushFileBuffers;
    calls.moveFile = &moveFile;
    for (const auto& c : cases) {
        QTemporaryDir folder;
        const QString old = folder.filePath("old.xml");
        ASSERT_EQ(CreateFileExclusively(old, "old"), ExclusiveCreation::Created);
        failWrite = c.write, failFlush = c.flush, failMove = c.move;
        const DWORD expected = c.write | c.flush | c.move;
        bool replaced = false;
        EXPECT_EQ(replaceWhole(calls, old, "new", &replaced).error, expected);
        if (!c.move) {
            EXPECT_EQ(createExclusively(calls, folder.filePath("new.xml"), "new").error, expected);
        }
        failWrite = failFlush = failMove = 0;
        EXPECT_EQ(contents(old), "old");
        EXPECT_EQ(namesIn(folder), QStringList{"old.xml"});
    }
}

TEST(FilesOnWine, OnlyARegularFileIsOpenedForReading) {
    QTemporaryDir folder;
    ASSERT_EQ(CreateFileExclusively(folder.filePath("a.pdf"), "%PDF"), ExclusiveCreation::Created);
    const int fd = OpenRegularFileForReading(folder.filePath("a.pdf"));
    ASSERT_GE(fd, 0);
    char bytes[8] = {};
    EXPECT_EQ(::_read(fd, bytes, sizeof bytes), 4);
    ::_close(fd);
    EXPECT_EQ(OpenRegularFileForReading(folder.path()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(OpenRegularFileForReading(folder.filePath("missing.pdf")), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(OpenRegularFileForReading(QStringLiteral("NUL")), -1);
}

TEST(ClaimsOnWine, AClaimIsOrphanedOnlyOnceNobodyHoldsIt) {
    QTemporaryDir folder;
    const QString report = folder.filePath("Kestrune_1.xml");
    QString failure;
    bool taken = false;
    std::unique_ptr<RecordClaim> claim = RecordClaim::take(report, &failure);
    ASSERT_NE(claim, nullptr) << failure.toStdString();
    EXPECT_TRUE(attributesOf(folder.filePath(".Kestrune_1.xml.running")) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(RecordClaim::take(report, &failure, &taken), nullptr);
    EXPECT_TRUE(taken);
    EXPECT_TRUE(OrphanedRecordClaims(folder.path()).empty());

    claim.reset(); // as when its program ends: the claim stays, nobody holds it
    auto orphaned = OrphanedRecordClaims(folder.path());
    ASSERT_EQ(orphaned.size(), 1u);
    EXPECT_EQ(QDir::cleanPath(orphaned[0]->reportPath()), QDir::cleanPath(report));
    EXPECT_TRUE(OrphanedRecordClaims(folder.path()).empty()); // the one taken now holds it

    ASSERT_EQ(CreateFileExclusively(report, "<record/>"), ExclusiveCreation::Created);
    EXPECT_EQ(orphaned[0]->dropRecord(), "");
    EXPECT_EQ(namesIn(folder), QStringList{}) << "held";
    orphaned.clear();
    EXPECT_EQ(namesIn(folder), QStringList{});
    claim = RecordClaim::take(report, &failure);
    ASSERT_NE(claim, nullptr);
    EXPECT_EQ(claim->release(), "");
    EXPECT_EQ(namesIn(folder), QStringList{});
}

// An access list of entries (allowed or denied, for a well-known group, with a mask).
struct Entry {
    bool allow;
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK mask;
    BYTE flags = 0;
};

QString readerOf(const std::vector<Entry>& entries) {
    alignas(DWORD) BYTE buffer[1024];
    auto* acl = reinterpret_cast<ACL*>(buffer);
    ::InitializeAcl(acl, sizeof buffer, ACL_REVISION);
    for (const Entry& e : entries) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        ::CreateWellKnownSid(e.who, nullptr, sid, &size);
        if (e.allow)
            ::AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.mask, sid);
        else
            ::AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.mask, sid);
    }
    return broadReaderOf(acl);
}

TEST(SigningFiles, AKeyIsExposedWhenAGroupOfOtherUsersMayReadIt) {
    const Entry admins{true, WinBuiltinAdministratorsSid, GENERIC_ALL};
    const struct {
        std::vector<Entry> entries;
        const char* reader;
    } cases[] = {
        {{admins, {true, WinLocalSystemSid, FILE_ALL_ACCESS}}, ""},
        {{admins, {true, WinWorldSid, FILE_GENERIC_READ}}, "Everyone"},
        {{{true, WinBuiltinUsersSid, GENERIC_READ}}, "Users"},
        {{{true, WinAuthenticatedUserSid, FILE_WRITE_DATA}}, ""},
        {{{false, WinWorldSid, FILE_READ_DATA}, {true, WinBuiltinUsersSid, FILE_READ_DATA}}, ""},
        {{{false, WinBuiltinGuestsSid, FILE_READ_DATA}, {true, WinWorldSid, FILE_READ_DATA}},
         "Everyone"},
        {{{true, WinWorldSid, GENERIC_READ, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readerOf(c.entries), QString::fromLatin1(c.reader)) << c.reader;
    EXPECT_EQ(broadReaderOf(nullptr), QStringLiteral("Everyone"));
}

// Only the account itself may use the file, as one keeps a key.
bool keepToOwner(const QString& path) {
    HANDLE token = nullptr;
    alignas(TOKEN_USER) BYTE user[256];
    alignas(DWORD) BYTE list[256];
    DWORD size = 0;
    auto* acl = reinterpret_cast<ACL*>(list);
    const bool ok = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
                    ::GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                    ::InitializeAcl(acl, sizeof list, ACL_REVISION) &&
                    ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                          reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    ::CloseHandle(token);
    std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    return ok &&
           ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

TEST(SigningFilesOnWine, AKeyOthersMayReadIsRefusedAndItsReplacementKeepsItsRightsAndMarks) {
    QTemporaryDir folder;
    const QString path = folder.filePath("signer.pem");
    ASSERT_EQ(CreateFileExclusively(path, "-----BEGIN PRIVATE KEY-----"),
              ExclusiveCreation::Created);
    // Wine's new files are readable by all, as its folders' rights make them.
    EXPECT_EQ(ReadSigningFile(path, SigningFile::Certificate).bytes, "-----BEGIN PRIVATE KEY-----");
    EXPECT_TRUE(ReadSigningFile(path, SigningFile::Key).problem.contains("Everyone may read it"));
    ASSERT_TRUE(keepToOwner(path));
    ::SetFileAttributesW(QDir::toNativeSeparators(path).toStdWString().c_str(),
                         FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(ReadSigningFile(path, SigningFile::Key).problem, "");
    bool replaced = false;
    ASSERT_EQ(ReplaceFileWhole(path, "-----BEGIN EC PRIVATE KEY-----",
                               FileFolder::Rights::ForTheFolder, &replaced),
              "");
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(attributesOf(path) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(namesIn(folder), QStringList{"signer.pem"});
    const SigningFileRead read = ReadSigningFile(path, SigningFile::Key);
    EXPECT_EQ(read.problem, "");
    EXPECT_EQ(read.bytes, "-----BEGIN EC PRIVATE KEY-----");
    const SigningFileRead folderRead = ReadSigningFile(folder.path(), SigningFile::Key);
    EXPECT_TRUE(folderRead.problem.contains("is not a regular file"))
        << folderRead.problem.toStdString();
}

} // namespace
} // namespace kestrune::platform
