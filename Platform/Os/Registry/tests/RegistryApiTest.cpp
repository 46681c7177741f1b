// The Windows registry calls: keys, values, the buffer rules, enumeration order, access rights,
// and two processes sharing one store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QvChildProcess.h"
#include "QvRegKey.h"
#include "QvRegistry.h"

namespace qv::os {
namespace {

const BYTE* Bytes(const char* s) { return reinterpret_cast<const BYTE*>(s); }

// The size passed is strlen + 1, so the terminator is stored as part of the data: "0" takes 2
// bytes and "default text" 13. A null name sets the key's default value.
LSTATUS SetString(HKEY key, const char* name, const char* value) {
  return RegSetValueEx(key, name, 0, REG_SZ, Bytes(value), static_cast<DWORD>(std::strlen(value) + 1));
}

LSTATUS SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Opens its own handle instead of using one the caller holds, so the names come through a separate
// open. A failed open marks the test as failed, but the call still goes on to list the names.
std::vector<std::string> ValueNames(HKEY parent, const char* path) {
  RegKey key;
  EXPECT_EQ(key.Open(parent, path), ERROR_SUCCESS);
  return key.ValueNames();
}

TEST(RegistryApi, KeysAreCaseInsensitiveAndKeepTheirCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // The disposition can be "created new" only if the store starts without this path. Other tests
  // here use the same path with other contents, so each test needs a store that starts empty.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetDword(key, "QvDemo.dll", 3), ERROR_SUCCESS);
  RegCloseKey(key);

  // The path and, below, the value name differ in case from those written. The 64-bit view flag is
  // passed with KEY_READ and must not stop the key from being found.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\vesk\\DRIVERS", 0, KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  // The size goes in as the room in the buffer, here 4 bytes, so it must be set before the call.
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueEx(key, "qvdemo.DLL", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 3u);
  RegCloseKey(key);

  // A third spelling, this time through the create call: it must find the existing key and change
  // the disposition, which still holds "created new" from the first call.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\VESK", 0, nullptr, 0, KEY_READ, nullptr, &key,
                           &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  char name[32];
  // The length goes in as the room with the terminator, 32, and comes back without it: 7 for
  // "Drivers".
  DWORD length = sizeof name;
  EXPECT_EQ(RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Drivers");
  EXPECT_EQ(length, 7u);
  RegCloseKey(key);

  // The variable still holds the handle closed above, so the null check below shows that a failed
  // open clears it.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
}

TEST(RegistryApi, QueryFollowsTheBufferRules) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Control Panel\\International"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.Get(), "iTime", "0"), ERROR_SUCCESS);
  // A null name writes the default value. The queries below read it back once as "" and then as
  // null, so both must mean the same value.
  ASSERT_EQ(SetString(key.Get(), nullptr, "default text"), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // With no data buffer the call only reports the size and still succeeds.
  EXPECT_EQ(RegQueryValueEx(key.Get(), "", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 13u);  // the terminator as stored

  char small[4];
  // The query above left 13 here. Without the reset the call would be told that the 4-byte buffer
  // holds 13 bytes. Clearing the type shows that the failing call fills it in too.
  size = sizeof small;
  type = 0;
  EXPECT_EQ(RegQueryValueEx(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 13u);

  char big[64];
  size = sizeof big;
  EXPECT_EQ(RegQueryValueEx(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(big), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(big, "default text");
  EXPECT_EQ(RegQueryValueEx(key.Get(), "missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, as the call cannot know how much it may write.
  EXPECT_EQ(RegQueryValueEx(key.Get(), "iTime", nullptr, &type, reinterpret_cast<BYTE*>(big), nullptr),
            ERROR_INVALID_PARAMETER);
}

// Index 0 has a name too long for the buffer and data that fits, index 1 the reverse. Either one
// alone must give ERROR_MORE_DATA, with the needed sizes reported, and must not stop the caller
// from going on to the next index.
TEST(RegistryApi, EnumerationReportsMoreDataAndGoesOn) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), ERROR_SUCCESS);
  // 120 characters against the 100-byte name buffer below, while the DWORD fits its 4 bytes
  // exactly.
  std::string longName(120, 'n');
  ASSERT_EQ(key.WriteDword(longName, 7), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteString("QvKarst.dll", "some longer string data"), ERROR_SUCCESS);

  char name[100];
  DWORD length = sizeof name, type = 0, size = 4;
  BYTE data[4];
  EXPECT_EQ(RegEnumValue(key.Get(), 0, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(length, 120u);

  // The next index still enumerates; its data does not fit, its name does.
  length = sizeof name;
  // Both counts are overwritten by each call. Left alone, the length would still be 120 and claim
  // more room than the 100-byte buffer has.
  size = sizeof data;
  EXPECT_EQ(RegEnumValue(key.Get(), 1, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_STREQ(name, "QvKarst.dll");
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 24u);

  length = sizeof name;
  // Two values have the indexes 0 and 1, so index 2 is the end of the list, which has its own code
  // and is no failure.
  EXPECT_EQ(RegEnumValue(key.Get(), 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // The subkey count starts at 9 so that the 0 expected below must come from the call.
  DWORD values = 0, maxName = 0, maxData = 0, subkeys = 9;
  EXPECT_EQ(RegQueryInfoKey(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, &maxName,
                            &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 2u);
  // The longest name is counted without a terminator, the largest data with it: 23 characters and
  // the terminator make 24.
  EXPECT_EQ(maxName, 120u);
  EXPECT_EQ(maxData, 24u);
}

TEST(RegistryApi, TypedReadsCheckTheType) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteString("Refresh", "60"), ERROR_SUCCESS);

  DWORD value = 0, size = sizeof value, type = 0;
  // The string "60" is not turned into a number: the type filter refuses it. QueryDword passes
  // that error on, while ReadDword hides it behind the caller's default, 300.
  EXPECT_EQ(RegGetValue(key.Get(), nullptr, "Refresh", RRF_RT_REG_DWORD, &type, &value, &size),
            ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key.QueryDword("Refresh", value), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key.ReadDword("Refresh", 300), 300u);
  EXPECT_EQ(key.ReadString("Refresh"), "60");

  // Writing under the same name replaces the type as well as the data, so the DWORD reads now
  // succeed.
  ASSERT_EQ(key.WriteDword("Refresh", 45), ERROR_SUCCESS);
  EXPECT_EQ(key.ReadDword("Refresh", 300), 45u);
  EXPECT_EQ(RegGetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager", "Refresh", RRF_RT_REG_DWORD,
                        &type, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 45u);

  // A DWORD value of the wrong size is no DWORD.
  BYTE two[2] = {1, 2};
  ASSERT_EQ(RegSetValueEx(key.Get(), "Short", 0, REG_DWORD, two, 2), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryDword("Short", value), ERROR_DATATYPE_MISMATCH);
}

TEST(RegistryApi, ExpandableStringsExpandOnRequest) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\X"),
            ERROR_SUCCESS);
  ::setenv("QV_TEST_DIR", "/opt/qv", 1);
  // Only QV_TEST_DIR is set. The second name must be absent from the environment, since the test
  // expects an unknown name to stay in the text, percent signs included.
  ASSERT_EQ(key.WriteString("EventMessageFile", "%QV_TEST_DIR%/libX.so;%UNSET_NAME%", REG_EXPAND_SZ),
            ERROR_SUCCESS);
  char text[128];
  DWORD size = sizeof text, type = 0;
  // RRF_NOEXPAND gives back the stored text and its stored type.
  EXPECT_EQ(RegGetValue(key.Get(), nullptr, "EventMessageFile", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                        &type, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(text, "%QV_TEST_DIR%/libX.so;%UNSET_NAME%");
  size = sizeof text;
  EXPECT_EQ(RegGetValue(key.Get(), nullptr, "EventMessageFile", RRF_RT_ANY, &type, text, &size), ERROR_SUCCESS);
  // Once expanded, the text is reported as a plain string, so a caller does not expand it a second
  // time.
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(text, "/opt/qv/libX.so;%UNSET_NAME%");
}

TEST(RegistryApi, EnumerationKeepsInsertionOrder) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Order"), ERROR_SUCCESS);
  // Each name becomes both a value and a subkey. The value changes below must leave the order of
  // the subkeys alone.
  for (const char* name : {"zeta", "alpha", "mid"}) {
    ASSERT_EQ(key.WriteDword(name, 1), ERROR_SUCCESS);
    RegKey child;
    ASSERT_EQ(child.Create(key.Get(), name), ERROR_SUCCESS);
  }
  ASSERT_EQ(key.WriteDword("ALPHA", 2), ERROR_SUCCESS);  // re-set: keeps its place and first spelling
  ASSERT_EQ(key.DeleteValue("zeta"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("zeta", 3), ERROR_SUCCESS);  // deleted and re-added: goes last
  EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(key.ReadDword("alpha", 0), 2u);
  EXPECT_EQ(key.SubkeyNames(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(RegistryApi, DeleteKeyOnlyWhenItHasNoSubkeys) {
  RegKey key;
  // One call makes the whole path, so "8-Bit" exists as a parent with one subkey.
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers\\VirtualSystems\\8-Bit\\QvDemo8-1"),
            ERROR_SUCCESS);
  ASSERT_EQ(key.WriteString("", "2"), ERROR_SUCCESS);
  RegKey group;
  ASSERT_EQ(group.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers\\VirtualSystems", KEY_ALL_ACCESS), ERROR_SUCCESS);

  // The name matches in spite of its case, so the refusal is for the subkey and not for a missing
  // key.
  EXPECT_EQ(RegDeleteKey(group.Get(), "8-bit"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(group.Get(), "16-Bit"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(group.Get(), "8-Bit\\qvdemo8-1"), ERROR_SUCCESS);  // its values go with it
  // The same key that was refused above can go now that its only subkey is gone.
  EXPECT_EQ(RegDeleteKey(group.Get(), "8-Bit"), ERROR_SUCCESS);

  // A handle to a deleted key fails cleanly.
  EXPECT_EQ(key.WriteDword("Persist", 1), ERROR_KEY_DELETED);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(key.Get(), "", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);

  RegKey deep;
  ASSERT_EQ(deep.Create(group.Get(), "12-Bit\\A\\Caps\\SampleRate"), ERROR_SUCCESS);
  // Unlike RegDeleteKey, this removes the key with all the levels below it, even while a handle to
  // the deepest one is open.
  EXPECT_EQ(RegDeleteTree(group.Get(), "12-BIT"), ERROR_SUCCESS);
  EXPECT_TRUE(group.SubkeyNames().empty());
  EXPECT_EQ(RegDeleteTree(group.Get(), "12-Bit"), ERROR_FILE_NOT_FOUND);
  // An empty path means the root key itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

TEST(RegistryApi, HandlesAndAccessRightsAreChecked) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk"), ERROR_SUCCESS);
  RegKey readOnly;
  // The rights belong to the handle, not the key: this one may only read.
  ASSERT_EQ(readOnly.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(readOnly.WriteDword("x", 1), ERROR_ACCESS_DENIED);
  // No value "x" exists, so the answer shows that the rights are checked before the name is looked
  // up.
  EXPECT_EQ(RegDeleteValue(readOnly.Get(), "x"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyEx(readOnly.Get(), "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);

  // A number that no open call returned must be answered with an error, as must a handle closed
  // twice.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
  EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyEx(bogus, "x", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
  HKEY raw = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &raw), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);

  EXPECT_EQ(key.WriteDword("bad\nname", 1), ERROR_INVALID_PARAMETER);
  // 256 characters, one more than Windows allows in a key name.
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, std::string(256, 'k')), ERROR_INVALID_PARAMETER);
}

TEST(RegistryApi, TwoProcessesShareTheStore) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("QvKarst.dll", 1), ERROR_SUCCESS);  // this process has the tree cached
  EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers").size(), 1u);

  // The child reports through its return code, a different number for each step, because a failed
  // EXPECT in another process would not fail this test.
  int rc = test::RunInChild([] {
    RegKey child;
    if (child.Open(HKEY_LOCAL_MACHINE, "software\\vesk\\drivers", KEY_ALL_ACCESS) != ERROR_SUCCESS) return 1;
    if (child.ReadDword("QvKarst.dll", 0) != 1) return 2;
    for (const char* name : {"QvQuenda.dll", "QvDemo.dll", "QvFerrox.dll"}) {
      if (child.WriteDword(name, 2) != ERROR_SUCCESS) return 3;
    }
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // The child's values follow the parent's in the order they were written, so its writes were
  // added to the tree and did not replace it.
  EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"),
            (std::vector<std::string>{"QvKarst.dll", "QvQuenda.dll", "QvDemo.dll", "QvFerrox.dll"}));
  // The handle opened before the child wrote sees the change too.
  EXPECT_EQ(key.ReadDword("QvDemo.dll", 0), 2u);
}

}  // namespace
}  // namespace qv::os
