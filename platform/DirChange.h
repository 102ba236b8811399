// The job token and the directory-change sender: how files that belong to a
// job (the checksum databases of its volumes) are stored with that job.
//
// This agent keeps a job's uploads under its home directory:
//   <home>/JobResults/uploads/<job token>[/<sub folder>]/<file name>
// Each file is copied to a hidden temporary name beside its final name
// (".<file name>.uploading"), synced, and renamed into place, so a reader of
// the folder never sees a half-copied file.
//
// One thread at a time per job token; different tokens do not meet.
#pragma once

#include <string>
#include <vector>

// The token that names a job's uploads: "job_<jobId>_<a>_<b>".
std::string constructJobToken(long long jobId, unsigned long a, unsigned long b);

// Polled before each file; true asks the sender to stop.
using DirChangeQuitChecker = bool (*)();

// The only change kind: files added to (or changed in) the job's set.
constexpr int kDirChangeFilesAdded = 1;

// Results below zero.
constexpr int kDirChangeSourceFailed = -1;  // a listed file missing, unreadable or too large
                                            // (the others were stored), a stop asked by the
                                            // quit checker, or the time budget used up
constexpr int kDirChangeDestFailed = -2;    // the destination could not be created or written
                                            // (no space, no permission), after the retries;
                                            // the job must fail
constexpr int kDirChangeBadArgs = -3;       // unusable arguments (no token or file list, a
                                            // token or sub folder that is not a plain relative
                                            // name, an unknown change kind); the job must fail

// Stores the files listed in *files with the job named by jobToken. Returns
// the number of files stored (0 or more), or one of the results above. A
// source failure does not stop the others; a destination failure stops at
// once. Files already stored stay stored.
//
//  1 hubCellId        the job's hub cell (logged)
//  2 appId            the application (logged)
//  3 changeKind       kDirChangeFilesAdded
//  4 jobToken         names the job's folder (constructJobToken)
//  5 hostName         the machine the files come from (logged)
//  6 subFolder        a relative folder below the job's folder; null or "" for none
//  7 separator        the path separator of the listed paths; the file name is
//                     what follows the last one
//  8 removeSources    delete each listed file once it is stored
//  9 skipMissing      a listed file that does not exist is skipped, not a failure
// 10 replaceExisting  a stored file of the same name is replaced; otherwise kept
//                     (and the listed file is not stored or counted)
// 11 syncStored       make each copy durable (data and folder) before and after its rename
// 12 quit             stop checker; null for none
// 13 dryRun           check that every listed file can be read; store nothing
// 14 timeoutSeconds   time budget of the whole call; 0 or less for none
// 15 retries          further attempts at a file whose store failed at the destination
// 16 files            full paths of the files to store (not changed)
// 17 storedPaths      when given, receives the final path of each stored file
// 18 maxFileBytes     larger files are refused (a source failure); 0 for no limit
// 19 verify           read each copy back and compare it with its source before the
//                     rename; a difference is a destination failure
int sendDirChange(unsigned int hubCellId, unsigned int appId, int changeKind, const char* jobToken,
                  const char* hostName, const char* subFolder, char separator, bool removeSources,
                  bool skipMissing, bool replaceExisting, bool syncStored, DirChangeQuitChecker quit, bool dryRun,
                  int timeoutSeconds, int retries, const std::vector<std::string>* files,
                  std::vector<std::string>* storedPaths, unsigned long long maxFileBytes, bool verify);

// The folder that sendDirChange stores a job's files in (subFolder left out).
std::string DirChangeJobFolder(const std::string& jobToken);
