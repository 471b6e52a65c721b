// The language of an installed legacy game, read from the game's own files:
// the last source of the Locator's locale. One procedure reads the strategy
// game ("ew2"), the other the role-playing game ("hlm"); each answers a code
// of its list of 15, written as the list writes it.
//
// Stateless apart from the rank table, which is built on first use in a way
// safe for any thread. The detectors never throw and never log; a missing or
// unreadable source only moves the search on.
#pragma once

#include <string>

namespace Bootstrapper {

// From the game's base data archive ("Mods/Core.EW2Mod/Base.EW2Data", its file
// "ProductLocale.txt"), else the first code of the list whose
// "Mods/Core.EW2Mod/<code>.EW2Assets" is a file. `locale` is set only on true.
bool DetectStrategyGameLocale(const std::string& gameFolder, std::string& locale);

// From the first locale line ("SET locale "xxYY"") of the game's start-up files
// in "QCF" (RunOnce*.qcf in rank order, then Config*.qcf), else the first code
// of the list whose "Data/<code>" is a folder. `locale` is set only on true.
bool DetectRolePlayingGameLocale(const std::string& gameFolder, std::string& locale);

// The order of the start-up files: ranked names (runonce-rdn, -vsk, -launcher,
// -installer, then plain runonce.qcf, compared in lower case) come first, in
// rank order; unranked ones are not ordered among themselves.
bool CompareRunOnceFiles(const std::string& a, const std::string& b);

namespace internal {

// The candidate code at the start of a "ProductLocale.txt": after a
// little-endian UTF-16 byte-order mark, the first 4 characters of the text
// converted to UTF-8 (at most 10 bytes of it); otherwise its first 4 bytes,
// fewer at an earlier NUL.
std::string ProductLocaleCandidate(const std::string& data);

// Reads `name` whole out of the archive at `archivePath` (priority 0, no
// flags), with one zero byte after its data; the archive is closed again.
bool LoadArchivedFile(const std::string& archivePath, const char* name, std::string* data);

}  // namespace internal

}  // namespace Bootstrapper
