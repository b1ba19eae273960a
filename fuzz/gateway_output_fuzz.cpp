// The gateway's output path under random messages, edits, encodings and
// partial writes: several gateways share messages (and child messages), each
// writes to a stream that takes a random number of bytes per call, and the
// messages are edited between passes. Every stream, decoded by a receiving
// gateway, must hold exactly the queued messages in order, each as it was when
// its frame began (rebuilt from a model, never from a message that may hold a
// cached copy); at the end no message may still count a queue or keep a copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "util/ByteOrder.h"

using namespace norvex;

namespace {

#define CHECK(cond) do {if (!(cond)) __builtin_trap();} while (0)

class Bytes
{
public:
   Bytes(const uint8_t * d, size_t n) : _d(d), _n(n), _p(0) {}
   bool More() const {return _p < _n;}
   uint8 Next() {return (_p < _n) ? _d[_p++] : 0;}
   uint32 Next32() {uint32 v = Next(); v |= static_cast<uint32>(Next()) << 8; return v;}
private:
   const uint8_t * _d;
   size_t _n, _p;
};

class Stream : public DataIO
{
public:
   virtual int32 Read(void * buffer, uint32 size)
   {
      size_t n = _in.size() - _inPos;
      if (n > size) n = size;
      if (n > _perCall) n = _perCall;
      if (n > 0) memcpy(buffer, _in.data() + _inPos, n);
      _inPos += n;
      return static_cast<int32>(n);
   }
   virtual int32 Write(const void * buffer, uint32 size)
   {
      const uint32 n = (size < _perCall) ? size : _perCall;
      _out.insert(_out.end(), static_cast<const uint8 *>(buffer), static_cast<const uint8 *>(buffer) + n);
      return static_cast<int32>(n);
   }
   virtual status_t Seek(int64, int) {return STATUS_ERROR;}
   virtual int64 GetPosition() const {return -1;}
   virtual void FlushOutput() {}
   virtual void Shutdown() {}
   virtual int GetSelectSocket() const {return -1;}

   uint32 _perCall = NO_LIMIT;
   std::vector<uint8> _out;
   std::vector<uint8> _in;
   size_t _inPos = 0;
};

enum {KIND_INT, KIND_STRING, KIND_CHILD, KIND_RAW, KIND_POINTER, NUM_KINDS};
static const uint32 KIND_CODES[NUM_KINDS] = {TYPE_INT32, TYPE_STRING, TYPE_MESSAGE, TYPE_RAW_DATA, TYPE_POINTER};

struct FieldModel
{
   std::string name;
   int kind;
   std::vector<int32> ints;
   std::vector<std::string> strs;
   std::vector<size_t> children;   // indices of lower-numbered messages
   std::vector<std::vector<uint8> > raws;
   size_t NumItems() const {return ints.size() + strs.size() + children.size() + raws.size();}
};

struct MsgModel
{
   uint32 what = 0;
   std::vector<FieldModel> fields;
   FieldModel * Find(const std::string & n) {for (FieldModel & f : fields) if (f.name == n) return &f; return nullptr;}
};

struct World
{
   std::vector<Ref<Message> > live;
   std::vector<MsgModel> models;
   std::vector<bool> usedAsChild;

   // A message built from its model alone: queued nowhere, so it holds no cached copy.
   Ref<Message> Fresh(size_t k) const
   {
      Ref<Message> m = GetMessageFromPool(models[k].what);
      CHECK(m());
      for (const FieldModel & f : models[k].fields)
      {
         for (int32 v : f.ints) CHECK(m()->AddInt32(f.name.c_str(), v) == STATUS_OK);
         for (const std::string & s : f.strs) CHECK(m()->AddString(f.name.c_str(), s.c_str()) == STATUS_OK);
         for (size_t c : f.children) CHECK(m()->AddMessage(f.name.c_str(), Fresh(c)) == STATUS_OK);
         for (const std::vector<uint8> & r : f.raws) CHECK(m()->AddData(f.name.c_str(), TYPE_RAW_DATA, r.empty() ? nullptr : r.data(), static_cast<uint32>(r.size())) == ((r.empty()) ? STATUS_ERROR : STATUS_OK));
         if (f.kind == KIND_POINTER) CHECK(m()->AddPointer(f.name.c_str(), nullptr) == STATUS_OK);
      }
      return m;
   }

   std::vector<uint8> FreshFlat(size_t k) const
   {
      Ref<Message> m = Fresh(k);
      std::vector<uint8> v(m()->FlattenedSize());
      m()->Flatten(v.data());
      return v;
   }

   // Adds one item of (kind) under (name) to message (k) and its model alike.
   void AddItem(size_t k, const std::string & name, int kind, Bytes & in)
   {
      MsgModel & mm = models[k];
      Message & m = *live[k]();
      FieldModel * f = mm.Find(name);
      const bool conflict = (f) && (f->kind != kind);
      status_t ret = STATUS_ERROR;
      switch (kind)
      {
         case KIND_INT: {const int32 v = static_cast<int32>(in.Next32()); ret = m.AddInt32(name.c_str(), v); if (ret == STATUS_OK) {if (!f) {mm.fields.push_back({name, kind, {}, {}, {}, {}}); f = &mm.fields.back();} f->ints.push_back(v);} break;}
         case KIND_STRING: {const std::string s(in.Next() % 40, static_cast<char>('a' + in.Next() % 26)); ret = m.AddString(name.c_str(), s.c_str()); if (ret == STATUS_OK) {if (!f) {mm.fields.push_back({name, kind, {}, {}, {}, {}}); f = &mm.fields.back();} f->strs.push_back(s);} break;}
         case KIND_CHILD:
         {
            if (k == 0) return;
            const size_t c = in.Next() % k;
            ret = m.AddMessage(name.c_str(), live[c]);
            usedAsChild[c] = true;
            if (ret == STATUS_OK) {if (!f) {mm.fields.push_back({name, kind, {}, {}, {}, {}}); f = &mm.fields.back();} f->children.push_back(c);}
            break;
         }
         case KIND_RAW:
         {
            std::vector<uint8> r(1 + in.Next() % 30);
            for (uint8 & b : r) b = in.Next();
            ret = m.AddData(name.c_str(), TYPE_RAW_DATA, r.data(), static_cast<uint32>(r.size()));
            if (ret == STATUS_OK) {if (!f) {mm.fields.push_back({name, kind, {}, {}, {}, {}}); f = &mm.fields.back();} f->raws.push_back(r);}
            break;
         }
         default:
            ret = m.AddPointer(name.c_str(), nullptr);
            if ((ret == STATUS_OK) && (!f)) mm.fields.push_back({name, kind, {}, {}, {}, {}});
            break;
      }
      CHECK((ret == STATUS_OK) != conflict);
   }

   void Edit(size_t k, Bytes & in)
   {
      MsgModel & mm = models[k];
      Message & m = *live[k]();
      const uint8 op = in.Next() % 7;
      if (getenv("GOF_DEBUG")) fprintf(stderr, "  edit %d of msg %zu\n", op, k);
      FieldModel * f = mm.fields.empty() ? nullptr : &mm.fields[in.Next() % mm.fields.size()];
      switch (op)
      {
         case 0: {const int kind = in.Next() % NUM_KINDS; AddItem(k, std::string(1, "iscrp"[kind]) + static_cast<char>('0' + in.Next() % 3), kind, in); break;}
         case 1: mm.what = in.Next32(); m.what = mm.what; break;
         case 2: if (f) {CHECK(m.RemoveName(f->name.c_str()) == STATUS_OK); mm.fields.erase(mm.fields.begin() + (f - mm.fields.data()));} break;
         case 3:
            if ((f) && (f->kind == KIND_INT))
            {
               const uint32 i = in.Next() % f->ints.size();
               f->ints[i] = static_cast<int32>(in.Next32());
               CHECK(m.ReplaceInt32(false, f->name.c_str(), i, f->ints[i]) == STATUS_OK);
            }
            else if ((f) && (f->kind == KIND_STRING))
            {
               const uint32 i = in.Next() % f->strs.size();
               f->strs[i] = std::string(in.Next() % 40, 'z');
               CHECK(m.ReplaceString(false, f->name.c_str(), i, f->strs[i].c_str()) == STATUS_OK);
            }
            break;
         case 4:
            // In place, behind the message's back: a byte buffer it holds.
            if ((f) && (f->kind == KIND_RAW))
            {
               const uint32 i = in.Next() % f->raws.size();
               Ref<FlatCountable> item;
               CHECK(m.FindFlat(f->name.c_str(), i, item) == STATUS_OK);
               ByteBuffer * b = dynamic_cast<ByteBuffer *>(item());
               CHECK(b);
               const uint32 at = in.Next() % b->GetNumBytes();
               const uint8 v = in.Next();
               b->GetBuffer()[at] = v;
               f->raws[i][at] = v;
            }
            break;
         case 5:
            if ((f) && (f->NumItems() > 1))
            {
               // Remove the first item.
               CHECK(m.RemoveData(f->name.c_str(), 0) == STATUS_OK);
               if (!f->ints.empty()) f->ints.erase(f->ints.begin());
               else if (!f->strs.empty()) f->strs.erase(f->strs.begin());
               else if (!f->children.empty()) f->children.erase(f->children.begin());
               else f->raws.erase(f->raws.begin());
            }
            break;
         default:
            if (f)
            {
               const std::string newName = std::string(1, "iscrp"[f->kind]) + static_cast<char>('0' + in.Next() % 3);
               if (newName == f->name) break;
               FieldModel moved = *f;
               moved.name = newName;
               CHECK(m.Rename(f->name.c_str(), newName.c_str()) == STATUS_OK);
               mm.fields.erase(mm.fields.begin() + (f - mm.fields.data()));
               for (size_t j = 0; j < mm.fields.size(); j++) if (mm.fields[j].name == newName) {mm.fields.erase(mm.fields.begin() + j); break;}
               mm.fields.push_back(moved);
            }
            break;
      }
   }
};

struct Sender
{
   Sender() : _io(new Stream) {_gw.SetDataIO(Ref<DataIO>(_io));}

   // Frames whose first byte has been written show their message as it is now.
   void NoteBegunFrames(const World & w)
   {
      const std::vector<uint8> & out = _io->_out;
      while (_parsePos < out.size())
      {
         if (_expected.size() == _framesBegun) {CHECK(_framesBegun < _entries.size()); _expected.push_back(w.FreshFlat(_entries[_framesBegun])); _beganAtPass.push_back(_passStates.size()); if (getenv("GOF_DEBUG")) fprintf(stderr, "  frame %zu (msg %zu) begins: %zu bytes\n", _framesBegun, _entries[_framesBegun], _expected.back().size());}
         if (out.size() - _parsePos < 8) break;
         _parsePos += 8 + static_cast<size_t>(ReadLE32(out.data() + _parsePos));
         _framesBegun++;
      }
   }

   // A compressed frame is part of the compression stream once it is made, which can be
   // a pass before its first byte goes out: it may show its message as of any pass
   // since it was queued. Every pass records how each message looked during it.
   void NotePassDone(const World & w)
   {
      _passStates.emplace_back();
      for (size_t k = 0; k < w.live.size(); k++) _passStates.back().push_back(w.FreshFlat(k));
   }

   MessageIOGateway _gw;
   Stream * _io;
   std::vector<std::vector<std::vector<uint8> > > _passStates;  // per pass, each message's flat bytes
   std::vector<size_t> _entries;              // queued non-null messages, in order
   std::vector<size_t> _queuedAtPass;         // for each entry, the first pass that could make its frame
   std::vector<size_t> _beganAtPass;          // and the pass in which its frame began
   std::vector<std::vector<uint8> > _expected;  // flat bytes of each begun frame's message
   size_t _parsePos = 0;
   size_t _framesBegun = 0;
};

class Sink : public AbstractGatewayMessageReceiver
{
public:
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *) {_got.push_back(msg);}
   std::vector<Ref<Message> > _got;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   Bytes in(data, size);
   World w;
   const size_t numSenders = 1 + in.Next() % 4;
   std::vector<Sender> senders(numSenders);

   for (int step = 0; (step < 400) && (in.More()); step++)
   {
      const uint8 op = in.Next();
      const size_t si = in.Next() % numSenders;
      Sender & s = senders[si];
      if (getenv("GOF_DEBUG")) fprintf(stderr, "step %d op %d sender %zu\n", step, op % 6, si);
      for (size_t k = 0; k < w.live.size(); k++)
      {
         if (getenv("GOF_DEBUG") && (w.live[k]()->CountNames() != w.models[k].fields.size())) fprintf(stderr, "  msg %zu: %u names, model %zu\n", k, w.live[k]()->CountNames(), w.models[k].fields.size());
         CHECK(w.live[k]()->CountNames() == w.models[k].fields.size());  // the model follows the message
      }
      switch (op % 6)
      {
         case 0:  // a new message with a few fields
            if (w.live.size() < 12)
            {
               w.live.push_back(GetMessageFromPool(in.Next32()));
               CHECK(w.live.back()());
               w.models.push_back(MsgModel());
               w.usedAsChild.push_back(false);
               w.models.back().what = w.live.back()()->what;
               const int n = in.Next() % 5;
               for (int i = 0; i < n; i++)
               {
                  const int kind = in.Next() % NUM_KINDS;
                  w.AddItem(w.live.size() - 1, std::string(1, "iscrp"[kind]) + static_cast<char>('0' + in.Next() % 3), kind, in);
               }
            }
            break;
         case 1: case 2:  // queue a message (or a null one)
            if (w.live.empty()) break;
            if ((in.Next() & 0x1F) == 0) {CHECK(s._gw.AddOutgoingMessage(Ref<Message>()) == STATUS_OK); break;}
            {
               const size_t k = in.Next() % w.live.size();
               CHECK(s._gw.AddOutgoingMessage(w.live[k]) == STATUS_OK);
               s._entries.push_back(k);
               s._queuedAtPass.push_back(s._passStates.size());
            }
            break;
         case 3:  // an output pass into a stream that takes a random amount per call
         {
            const uint8 b = in.Next();
            s._io->_perCall = (b < 16) ? 0 : ((b < 200) ? b : NO_LIMIT);
            const uint8 budget = in.Next();
            CHECK(s._gw.DoOutput((budget < 128) ? (budget * 37u) : NO_LIMIT) >= 0);
            s.NoteBegunFrames(w);
            s.NotePassDone(w);
            break;
         }
         case 4:
            if (!w.live.empty()) w.Edit(in.Next() % w.live.size(), in);
            break;
         default:
         {
            const uint8 e = in.Next() % 12;
            s._gw.SetOutgoingEncoding((e < 10) ? (MESSAGE_ENCODING_DEFAULT + e) : static_cast<int32>(in.Next32()));
            break;
         }
      }
   }

   for (Sender & s : senders)
   {
      s._io->_perCall = NO_LIMIT;
      for (int i = 0; (i < 1000) && (s._gw.HasBytesToOutput()); i++) {CHECK(s._gw.DoOutput() >= 0); s.NotePassDone(w);}
      CHECK(!s._gw.HasBytesToOutput());
      s.NoteBegunFrames(w);
      CHECK(s._expected.size() == s._entries.size());
      CHECK(s._parsePos == s._io->_out.size());

      // The peer decodes the stream: the same messages, in order, as they were when their frames began.
      MessageIOGateway receiver;
      Stream * rio = new Stream;
      receiver.SetDataIO(Ref<DataIO>(rio));
      rio->_in = s._io->_out;
      Sink sink;
      while (rio->_inPos < rio->_in.size()) CHECK(receiver.DoInput(sink) >= 0);
      CHECK(sink._got.size() == s._expected.size());
      size_t pos = 0;
      for (size_t i = 0; i < sink._got.size(); i++)
      {
         std::vector<uint8> flat(sink._got[i]()->FlattenedSize());
         sink._got[i]()->Flatten(flat.data());
         const bool compressed = (ReadLE32(s._io->_out.data() + pos + 4) != static_cast<uint32>(MESSAGE_ENCODING_DEFAULT));
         if ((compressed) && (flat != s._expected[i]))
         {
            for (size_t p = s._queuedAtPass[i]; (p <= s._beganAtPass[i]) && (p < s._passStates.size()); p++) if (flat == s._passStates[p][s._entries[i]]) {s._expected[i] = flat; break;}
         }
         if (getenv("GOF_DEBUG") && (flat != s._expected[i]))
         {
            fprintf(stderr, "frame %zu of %zu: got %zu bytes, expected %zu, entry %zu\n", i, sink._got.size(), flat.size(), s._expected[i].size(), s._entries[i]);
            sink._got[i]()->PrintToStream();
            w.Fresh(s._entries[i])()->PrintToStream(); fflush(stdout);
            size_t q = 0;
            for (size_t j = 0; j < s._expected.size(); j++)
            {
               fprintf(stderr, "  wire frame %zu: %u bytes enc %x; expected msg %zu, %zu bytes\n", j, ReadLE32(s._io->_out.data() + q), ReadLE32(s._io->_out.data() + q + 4), s._entries[j], s._expected[j].size());
               q += 8 + ReadLE32(s._io->_out.data() + q);
            }
         }
         CHECK(flat == s._expected[i]);
         const uint32 bodySize = ReadLE32(s._io->_out.data() + pos);
         if (ReadLE32(s._io->_out.data() + pos + 4) == static_cast<uint32>(MESSAGE_ENCODING_DEFAULT))
         {
            CHECK(bodySize == s._expected[i].size());
            CHECK(memcmp(s._io->_out.data() + pos + 8, s._expected[i].data(), bodySize) == 0);
         }
         pos += 8 + bodySize;
      }
   }

   // Nothing is queued any more: no message keeps a flat copy without counting a queue, and
   // a message never used as a child counts none. (A child taken out of a parent while the
   // parent was queued keeps the count it had; it may then keep a copy of its own bytes.)
   for (size_t k = 0; k < w.live.size(); k++)
   {
      const Message * m = w.live[k]();
      CHECK((m->GetQueuedCount() > 0) || (!m->HasFlatCache()));
      if (!w.usedAsChild[k]) {CHECK(m->GetQueuedCount() == 0); CHECK(!m->HasFlatCache());}
   }
   return 0;
}
