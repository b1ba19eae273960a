// Object pools: per-class caches of idle RefCountable objects, handed out again
// last-returned-first. A pool keeps at most its maximum (100 at every site) idle
// objects and deletes the rest. Every pool of the process is linked into one
// global list so that all of them can be emptied together before the program
// ends (AbstractObjectRecycler::GlobalFlushAllCachedObjects()).
//
// Lifetime: a pool must outlive every object that can return to it. Pools that
// serve the whole process are therefore kept in an ImmortalObjectPool inside
// their accessor function: built on first use, never destroyed, e.g.
//
//    ObjectPool<Message> * GetMessagePool()
//    {
//       static ImmortalObjectPool<Message> _messagePool(100, ClearMsgFunc);
//       return _messagePool.GetPool();
//    }
//
// so that a static object released after main() returns still has a pool to go to.
#ifndef NORVEX_OBJECTPOOL_H
#define NORVEX_OBJECTPOOL_H

#include <new>
#include <utility>

#include "util/NorvexDefs.h"
#include "util/Mutex.h"
#include "util/Queue.h"
#include "util/RefCount.h"

namespace norvex {

/** A source of objects. */
class AbstractObjectGenerator
{
public:
   AbstractObjectGenerator() {}
   virtual ~AbstractObjectGenerator();

   /** Returns a new or reused object, or null on out of memory. */
   virtual void * ObtainObjectGeneric() = 0;
};

/** A sink of objects, linked into the process-wide list of recyclers. */
class AbstractObjectRecycler
{
public:
   AbstractObjectRecycler();
   virtual ~AbstractObjectRecycler();

   /** Takes an object back. The pointer is the object's own (most derived) address; null is ignored. */
   virtual void RecycleObject(void * obj) = 0;

   /** Frees every object held; returns their number. */
   virtual uint32 FlushCachedObjects() = 0;

   /** Empties every pool of the process, also those that others refill while being emptied. */
   static void GlobalFlushAllCachedObjects();

private:
   AbstractObjectRecycler(const AbstractObjectRecycler &) = delete;
   AbstractObjectRecycler & operator=(const AbstractObjectRecycler &) = delete;

   AbstractObjectRecycler * _prev;
   AbstractObjectRecycler * _next;
};

/** Both a source and a sink of objects: the manager that a pooled RefCountable names. */
class AbstractObjectManager : public AbstractObjectGenerator, public AbstractObjectRecycler
{
public:
   AbstractObjectManager() {}
};

/** Cache of idle T objects (T derives from RefCountable). Owns the idle objects;
  * objects handed out are owned by their Refs. */
template <class T> class ObjectPool : public AbstractObjectManager
{
public:
   typedef void (*ObjectCallback)(T * obj, void * userData);

   /** Allocates nothing. The recycle callback runs on every object given back, the init callback on every object handed out. */
   explicit ObjectPool(uint32 maxPoolSize = 100, ObjectCallback recycleObjectFunc = nullptr, void * recycleObjectUserData = nullptr,
                       ObjectCallback initObjectFunc = nullptr, void * initObjectUserData = nullptr)
      : _initObjectFunc(initObjectFunc), _initObjectUserData(initObjectUserData),
        _recycleObjectFunc(recycleObjectFunc), _recycleObjectUserData(recycleObjectUserData),
        _pool(3), _maxPoolSize(maxPoolSize)
   {
      // empty
   }

   virtual ~ObjectPool()
   {
      (void) DeleteIdleObjects();
      _pool.Clear(true);
      _mutex.Cleanup();
   }

   /** The most recently recycled idle object, or a new one; null on out of memory.
     * Its count is 0: the caller wraps it in a counting Ref. */
   T * ObtainObject()
   {
      T * obj = nullptr;
      if (_pool.RemoveTail(obj) != STATUS_OK)
      {
         obj = NewObject<T>();
         if (obj == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("../util/ObjectPool", 149);
            return nullptr;
         }
      }
      obj->SetManager(this);
      if (_initObjectFunc) _initObjectFunc(obj, _initObjectUserData);
      return obj;
   }

   virtual void * ObtainObjectGeneric() {return ObtainObject();}

   /** Takes back a T (given as its own address); keeps it when fewer than the maximum are idle, else deletes it. */
   virtual void RecycleObject(void * vobj)
   {
      if (vobj == nullptr) return;
      T * obj = static_cast<T *>(vobj);
      if (_recycleObjectFunc) _recycleObjectFunc(obj, _recycleObjectUserData);
      if ((_pool.GetNumItems() >= _maxPoolSize) || (_pool.AddTail(obj) != STATUS_OK)) delete obj;
   }

   virtual uint32 FlushCachedObjects() {return DeleteIdleObjects();}

   uint32 GetNumIdleObjects() const {return _pool.GetNumItems();}
   uint32 GetMaxPoolSize() const {return _maxPoolSize;}

private:
   ObjectPool(const ObjectPool &) = delete;
   ObjectPool & operator=(const ObjectPool &) = delete;

   // Deletes from the last idle object to the first, keeping the queue's storage.
   // Each is taken out before it is deleted, so an object that a deletion gives
   // back to this pool is deleted in turn rather than lost.
   uint32 DeleteIdleObjects()
   {
      uint32 n = 0;
      T * obj;
      while (_pool.RemoveTail(obj) == STATUS_OK) {delete obj; n++;}
      return n;
   }

   Mutex _mutex;
   ObjectCallback _initObjectFunc;
   void * _initObjectUserData;
   ObjectCallback _recycleObjectFunc;
   void * _recycleObjectUserData;
   Queue<T *> _pool;
   uint32 _maxPoolSize;
};

/** Storage for a process-wide pool: the pool is built in place when this holder
  * is constructed (make the holder a static local of the pool's accessor, so that
  * happens on first use) and is never destroyed, so objects released during
  * static destruction can still return to it. Its idle objects stay reachable
  * and are emptied by GlobalFlushAllCachedObjects(). */
template <class T> class ImmortalObjectPool
{
public:
   template <class... Args> explicit ImmortalObjectPool(Args &&... args)
   {
      _pool = new (static_cast<void *>(_storage)) ObjectPool<T>(std::forward<Args>(args)...);
   }

   // Deliberately does not destroy the pool.
   ~ImmortalObjectPool() {}

   ObjectPool<T> * GetPool() const {return _pool;}

private:
   ImmortalObjectPool(const ImmortalObjectPool &) = delete;
   ImmortalObjectPool & operator=(const ImmortalObjectPool &) = delete;

   alignas(ObjectPool<T>) unsigned char _storage[sizeof(ObjectPool<T>)];
   ObjectPool<T> * _pool;
};

}  // namespace norvex

#endif
