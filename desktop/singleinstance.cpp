/*
 * Processes given the same key derive the same two hashed names, so they meet at one semaphore and
 * one segment. The constructor clears leftovers, tryToRun signals an existing segment or creates
 * it, and takeShowRequest then polls byte 0.
 */
#include "desktop/singleinstance.h"

#include <QCryptographicHash>

namespace kaltoui {

namespace {

constexpr int kSegmentSize = 8;
constexpr char kShowRequest = 's';

}  // namespace

QString hashedKey(const QString& key, const QString& word) {
  QCryptographicHash hash(QCryptographicHash::Sha1);
  hash.addData(key.toUtf8());
  hash.addData(word.toUtf8());
  return QString::fromLatin1(hash.result().toHex());
}

// Members initialise in declaration order, so the key strings must stay declared before sharedMem
// and memLock.
SingleInstanceGuard::SingleInstanceGuard(const QString& k)
    : key(k),
      memLockKey(hashedKey(k, QStringLiteral("_memLockKey"))),
      sharedMemKey(hashedKey(k, QStringLiteral("_sharedMemKey"))),
      sharedMem(sharedMemKey),
      memLock(memLockKey, 1, QSystemSemaphore::Open) {
  memLock.acquire();
  {
    // A scoped local object leaves sharedMem unattached, as tryToRun expects.
    QSharedMemory stale(sharedMemKey);
    stale.attach();
  }  // detaching the last attachment of a dead instance's segment removes it
  memLock.release();
}

SingleInstanceGuard::~SingleInstanceGuard() {
  memLock.acquire();
  if (sharedMem.isAttached()) sharedMem.detach();
  memLock.release();
}

bool SingleInstanceGuard::tryToRun() {
  if (!sharedMem.isAttached()) {
    memLock.acquire();
    if (sharedMem.attach(QSharedMemory::ReadWrite)) {
      sharedMem.lock();
      static_cast<char*>(sharedMem.data())[0] = kShowRequest;
      sharedMem.unlock();
      // Staying attached would keep the segment alive after its holder ends.
      sharedMem.detach();
      memLock.release();
      return false;
    }
    memLock.release();
  }
  memLock.acquire();
  const bool created = sharedMem.create(kSegmentSize, QSharedMemory::ReadWrite);
  if (created) {
    sharedMem.lock();
    static_cast<char*>(sharedMem.data())[0] = 0;
    sharedMem.unlock();
  }
  memLock.release();
  if (created) return true;
  // A repeat call while attached fails in create and gives up the segment here.
  memLock.acquire();
  if (sharedMem.isAttached()) sharedMem.detach();
  memLock.release();
  return false;
}

bool SingleInstanceGuard::takeShowRequest() {
  if (!sharedMem.isAttached()) return false;
  sharedMem.lock();
  char* byte = static_cast<char*>(sharedMem.data());
  const bool requested = byte[0] == kShowRequest;
  // Cleared under the same lock as the read; several requests between polls yield one true.
  if (requested) byte[0] = 0;
  sharedMem.unlock();
  return requested;
}

}  // namespace kaltoui
