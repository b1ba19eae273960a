#include "util/ObjectPool.h"

namespace norvex {

// Constant-initialised, so pools constructed during static initialisation link in safely.
static AbstractObjectRecycler * _firstRecycler = nullptr;

AbstractObjectGenerator::~AbstractObjectGenerator()
{
   // empty
}

AbstractObjectRecycler::AbstractObjectRecycler() : _prev(nullptr), _next(_firstRecycler)
{
   if (_firstRecycler) _firstRecycler->_prev = this;
   _firstRecycler = this;
}

AbstractObjectRecycler::~AbstractObjectRecycler()
{
   if (_prev) _prev->_next = _next;
   if (_next) _next->_prev = _prev;
   if (_firstRecycler == this) _firstRecycler = _next;
   _prev = _next = nullptr;
}

void AbstractObjectRecycler::GlobalFlushAllCachedObjects()
{
   // Flushing one pool can refill a pool already passed (a deleted object
   // releases objects of other pools), so start again after every flush that freed something.
   AbstractObjectRecycler * r = _firstRecycler;
   while (r)
   {
      if (r->FlushCachedObjects() > 0) r = _firstRecycler;
                                  else r = r->_next;
   }
}

void ReleaseLastReference(const RefCountable * item)
{
   AbstractObjectManager * manager = item->GetManager();
   if (manager) manager->RecycleObject(dynamic_cast<void *>(const_cast<RefCountable *>(item)));
           else delete item;
}

}  // namespace norvex
