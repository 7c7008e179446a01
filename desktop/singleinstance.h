// One running instance per user name: the first instance holds a named 8-byte shared-memory
// segment; a later start with the same name writes a show request into it (byte 0 = 's') and ends,
// and the first instance, which polls, brings its window forward. A named system semaphore orders
// attach, create and detach between processes.
//
// A segment left by a killed instance is cleared when the guard is built: attaching and detaching
// a segment that no process holds any more removes it.
#pragma once

#include <QByteArray>
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

namespace kaltoui {

// SHA-1 of the UTF-8 bytes of `key` followed by those of `word`, as 40 lower-case hex digits.
QString hashedKey(const QString& key, const QString& word);

// The fixed word in front of the user name in every instance's key.
inline constexpr const char* kInstanceKeyPrefix = "kaltoguI";

class SingleInstanceGuard {
 public:
  explicit SingleInstanceGuard(const QString& key);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // True when this process may run (it then holds the segment); false when another instance
  // runs (it has been asked to show itself) or the segment could not be made.
  bool tryToRun();
  // True once for each pending show request.
  bool takeShowRequest();

 private:
  const QString key;
  const QString memLockKey;
  const QString sharedMemKey;
  QSharedMemory sharedMem;
  QSystemSemaphore memLock;
};

}  // namespace kaltoui
