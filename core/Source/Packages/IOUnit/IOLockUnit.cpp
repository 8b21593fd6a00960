// The lock unit: serialises a chain, so that one file handle of the archive
// library may be used from several threads.
#include "Packages/IOUnit/IOUnitLocal.h"

namespace Vardmoor {

bool IOLockUnitInternal::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    LockHolder hold(*lock_);
    return inner_->Read(buffer, position, length, count);
}

bool IOLockUnitInternal::Write(const void* buffer, uint64_t position, uint32_t length)
{
    LockHolder hold(*lock_);
    return inner_->Write(buffer, position, length);
}

bool IOLockUnitInternal::Flush()
{
    LockHolder hold(*lock_);
    return inner_->Flush();
}

bool IOLockUnitInternal::GetSize(uint64_t* size)
{
    LockHolder hold(*lock_);
    return inner_->GetSize(size);
}

bool IOLockUnitInternal::SetSize(uint64_t size)
{
    LockHolder hold(*lock_);
    return inner_->SetSize(size);
}

FileHandle* IOLockUnitInternal::GetFile()
{
    LockHolder hold(*lock_);
    return inner_->GetFile();
}

IOOwnedLockUnitInternal::IOOwnedLockUnitInternal(IOUnit* inner) : IOLockUnitInternal(inner, &ownLock_)
{
    ownLock_.Initialize();
}

IOOwnedLockUnitInternal::~IOOwnedLockUnitInternal() { ownLock_.Destroy(); }

}  // namespace Vardmoor
