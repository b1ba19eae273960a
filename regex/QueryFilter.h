// Query filters: predicates over a Message, sent by clients as archive messages
// and turned into filter objects by the process-wide factory. Filters are
// reference counted and shared between path-matcher entries and the sessions
// that made them. The DataNode a match is asked about is only passed along.
#ifndef NORVEX_QUERYFILTER_H
#define NORVEX_QUERYFILTER_H

#include "message/Message.h"
#include "message/Point.h"
#include "message/Rect.h"
#include "util/ByteBuffer.h"
#include "util/Queue.h"
#include "util/RefCount.h"
#include "util/String.h"

namespace norvex {

class DataNode;
class StringMatcher;

enum {
   QUERY_FILTER_TYPE_WHATCODE  = 0x71666C30,  // 'qfl0'
   QUERY_FILTER_TYPE_VALUEEXISTS,             // 'qfl1'
   QUERY_FILTER_TYPE_BOOL,                    // 'qfl2'
   QUERY_FILTER_TYPE_DOUBLE,                  // 'qfl3'
   QUERY_FILTER_TYPE_FLOAT,                   // 'qfl4'
   QUERY_FILTER_TYPE_INT64,                   // 'qfl5'
   QUERY_FILTER_TYPE_INT32,                   // 'qfl6'
   QUERY_FILTER_TYPE_INT16,                   // 'qfl7'
   QUERY_FILTER_TYPE_INT8,                    // 'qfl8'
   QUERY_FILTER_TYPE_POINT,                   // 'qfl9'
   QUERY_FILTER_TYPE_RECT,                    // 'qfl:'
   QUERY_FILTER_TYPE_STRING,                  // 'qfl;'
   QUERY_FILTER_TYPE_MESSAGE,                 // 'qfl<'
   QUERY_FILTER_TYPE_RAWDATA,                 // 'qfl='
   QUERY_FILTER_TYPE_NANDNOT,                 // 'qfl>'
   QUERY_FILTER_TYPE_ANDOR,                   // 'qfl?'
   QUERY_FILTER_TYPE_XOR,                     // 'qfl@'
};

/** Filter archives nested deeper than this are refused by the factory. */
constexpr uint32 QUERY_FILTER_MAX_NESTING_DEPTH = 256;

class QueryFilter : public RefCountable
{
public:
   QueryFilter() {}
   virtual ~QueryFilter() {}

   /** Sets the archive's what code to TypeCode(); subclasses add their fields. */
   virtual status_t SaveToArchive(Message & archive) const;
   /** Fails unless AcceptsTypeCode() accepts the archive's what code. */
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const = 0;
   virtual bool Matches(const Message & msg, const DataNode * optNode) const = 0;
   virtual bool AcceptsTypeCode(uint32 code) const {return code == TypeCode();}
};

/** Matches messages whose what code lies in [min, max], compared unsigned. */
class WhatCodeQueryFilter : public QueryFilter
{
public:
   explicit WhatCodeQueryFilter(uint32 what = 0) : _minWhatCode(what), _maxWhatCode(what) {}
   WhatCodeQueryFilter(uint32 minWhat, uint32 maxWhat) : _minWhatCode(minWhat), _maxWhatCode(maxWhat) {}

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_WHATCODE;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

private:
   uint32 _minWhatCode;
   uint32 _maxWhatCode;
};

/** Base of every filter that looks at one item of one field. */
class ValueQueryFilter : public QueryFilter
{
public:
   ValueQueryFilter() : _index(0) {}
   ValueQueryFilter(const String & fieldName, uint32 index) : _fieldName(fieldName), _index(index) {}

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);

   void SetFieldName(const String & name) {_fieldName = name;}
   const String & GetFieldName() const {return _fieldName;}
   void SetIndex(uint32 index) {_index = index;}
   uint32 GetIndex() const {return _index;}

private:
   String _fieldName;
   uint32 _index;
};

/** Matches when the named field holds an item at the index (of the type code, or any type for TYPE_ANY). */
class ValueExistsQueryFilter : public ValueQueryFilter
{
public:
   explicit ValueExistsQueryFilter(uint32 typeCode = TYPE_ANY) : _typeCode(typeCode) {}
   ValueExistsQueryFilter(const String & fieldName, uint32 typeCode, uint32 index) : ValueQueryFilter(fieldName, index), _typeCode(typeCode) {}

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_VALUEEXISTS;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

   void SetTypeCode(uint32 typeCode) {_typeCode = typeCode;}
   uint32 GetTypeCode() const {return _typeCode;}

private:
   uint32 _typeCode;
};

/** Base of the logic filters: an ordered list of child filters (null entries allowed). */
class MultiQueryFilter : public QueryFilter
{
public:
   MultiQueryFilter() {}

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);

   Queue<Ref<QueryFilter> > & GetChildren() {return _children;}
   const Queue<Ref<QueryFilter> > & GetChildren() const {return _children;}

protected:
   /** Number of non-null children that match, in order; stops as soon as the count reaches (stopAt). */
   uint32 CountMatches(const Message & msg, const DataNode * optNode, uint32 stopAt) const;

private:
   Queue<Ref<QueryFilter> > _children;
};

/** True once min(minMatchCount, child count) children match: AND with NO_LIMIT, OR with 1. */
class AndOrQueryFilter : public MultiQueryFilter
{
public:
   explicit AndOrQueryFilter(uint32 minMatchCount = NO_LIMIT) : _minMatchCount(minMatchCount) {}
   AndOrQueryFilter(const Ref<QueryFilter> & a, const Ref<QueryFilter> & b, bool isAnd);

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_ANDOR;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

   void SetMinMatchCount(uint32 count) {_minMatchCount = count;}
   uint32 GetMinMatchCount() const {return _minMatchCount;}

private:
   uint32 _minMatchCount;
};

/** False once more than min(maxMatchCount, child count) children match: NOT with 0, NAND with 1. */
class NandNotQueryFilter : public MultiQueryFilter
{
public:
   explicit NandNotQueryFilter(uint32 maxMatchCount = 0) : _maxMatchCount(maxMatchCount) {}
   explicit NandNotQueryFilter(const Ref<QueryFilter> & child);
   NandNotQueryFilter(const Ref<QueryFilter> & a, const Ref<QueryFilter> & b);

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_NANDNOT;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

   void SetMaxMatchCount(uint32 count) {_maxMatchCount = count;}
   uint32 GetMaxMatchCount() const {return _maxMatchCount;}

private:
   uint32 _maxMatchCount;
};

/** True when an odd number of the non-null children match. */
class XorQueryFilter : public MultiQueryFilter
{
public:
   XorQueryFilter() {}
   XorQueryFilter(const Ref<QueryFilter> & a, const Ref<QueryFilter> & b);

   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_XOR;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;
};

/** Applies a child filter to a message item of the message. */
class MessageQueryFilter : public ValueQueryFilter
{
public:
   MessageQueryFilter() {}
   MessageQueryFilter(const Ref<QueryFilter> & childFilter, const String & fieldName, uint32 index = 0)
      : ValueQueryFilter(fieldName, index), _childFilter(childFilter) {}

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_MESSAGE;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

   void SetChildFilter(const Ref<QueryFilter> & child) {_childFilter = child;}
   const Ref<QueryFilter> & GetChildFilter() const {return _childFilter;}

private:
   Ref<QueryFilter> _childFilter;
};

/** Compares a string item with a text under one of 26 operators. */
class StringQueryFilter : public ValueQueryFilter
{
public:
   enum {
      OP_EQUAL_TO = 0, OP_LESS_THAN, OP_GREATER_THAN, OP_LESS_THAN_OR_EQUAL_TO, OP_GREATER_THAN_OR_EQUAL_TO, OP_NOT_EQUAL_TO,
      OP_STARTS_WITH, OP_ENDS_WITH, OP_CONTAINS, OP_START_OF, OP_END_OF, OP_SUBSTRING_OF,
      OP_EQUAL_TO_IGNORECASE, OP_LESS_THAN_IGNORECASE, OP_GREATER_THAN_IGNORECASE, OP_LESS_THAN_OR_EQUAL_TO_IGNORECASE,
      OP_GREATER_THAN_OR_EQUAL_TO_IGNORECASE, OP_NOT_EQUAL_TO_IGNORECASE,
      OP_STARTS_WITH_IGNORECASE, OP_ENDS_WITH_IGNORECASE, OP_CONTAINS_IGNORECASE,
      OP_START_OF_IGNORECASE, OP_END_OF_IGNORECASE, OP_SUBSTRING_OF_IGNORECASE,
      OP_SIMPLE_WILDCARD_MATCH, OP_REGULAR_EXPRESSION_MATCH,
      NUM_STRING_OPERATORS
   };

   StringQueryFilter() : _op(OP_EQUAL_TO), _matcher(nullptr) {}
   StringQueryFilter(const String & fieldName, uint8 op, const String & value, uint32 index = 0)
      : ValueQueryFilter(fieldName, index), _value(value), _op(op), _matcher(nullptr) {}
   virtual ~StringQueryFilter();

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_STRING;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

   void SetOperator(uint8 op);
   uint8 GetOperator() const {return _op;}
   void SetValue(const String & value);
   const String & GetValue() const {return _value;}
   void FreeMatcher();

private:
   StringQueryFilter(const StringQueryFilter &) = delete;
   StringQueryFilter & operator=(const StringQueryFilter &) = delete;

   String _value;
   uint8 _op;
   mutable StringMatcher * _matcher;
};

/** Compares the bytes of an item of any type with a byte buffer under one of 12 operators. */
class RawDataQueryFilter : public ValueQueryFilter
{
public:
   enum {
      OP_EQUAL_TO = 0, OP_LESS_THAN, OP_GREATER_THAN, OP_LESS_THAN_OR_EQUAL_TO, OP_GREATER_THAN_OR_EQUAL_TO, OP_NOT_EQUAL_TO,
      OP_STARTS_WITH, OP_ENDS_WITH, OP_CONTAINS, OP_START_OF, OP_END_OF, OP_SUBSTRING_OF,
      NUM_RAWDATA_OPERATORS
   };

   RawDataQueryFilter() : _op(OP_EQUAL_TO), _typeCode(TYPE_ANY) {}
   RawDataQueryFilter(const String & fieldName, uint8 op, const Ref<ByteBuffer> & value, uint32 typeCode = TYPE_ANY, uint32 index = 0)
      : ValueQueryFilter(fieldName, index), _value(value), _op(op), _typeCode(typeCode) {}

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return QUERY_FILTER_TYPE_RAWDATA;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

   void SetOperator(uint8 op) {_op = op;}
   uint8 GetOperator() const {return _op;}
   void SetValue(const Ref<ByteBuffer> & value) {_value = value;}
   const Ref<ByteBuffer> & GetValue() const {return _value;}
   void SetTypeCode(uint32 typeCode) {_typeCode = typeCode;}
   uint32 GetTypeCode() const {return _typeCode;}

   /** The first occurrence of the needle in the haystack, or null. An empty needle is found at the
     * start (so a haystack without storage gives null). Linear time, no allocation. */
   const uint8 * Memmem(const uint8 * haystack, uint32 haystackLen, const uint8 * needle, uint32 needleLen) const;

private:
   Ref<ByteBuffer> _value;
   uint8 _op;
   uint32 _typeCode;
};

/** Compares one numeric (or Point/Rect) item with a value under one of 6 operators. */
template <typename T, uint32 ItemTypeCode, uint32 FilterTypeCode>
class NumericQueryFilter : public ValueQueryFilter
{
public:
   enum {
      OP_EQUAL_TO = 0, OP_LESS_THAN, OP_GREATER_THAN, OP_LESS_THAN_OR_EQUAL_TO, OP_GREATER_THAN_OR_EQUAL_TO, OP_NOT_EQUAL_TO,
      NUM_NUMERIC_OPERATORS
   };

   /** Empty field name, index 0, operator 0, value zero (false, 0, or all-zero coordinates). */
   NumericQueryFilter();

   virtual status_t SaveToArchive(Message & archive) const;
   virtual status_t SetFromArchive(const Message & archive);
   virtual uint32 TypeCode() const {return FilterTypeCode;}
   virtual bool Matches(const Message & msg, const DataNode * optNode) const;

   void SetOperator(uint8 op) {_op = op;}
   uint8 GetOperator() const {return _op;}
   void SetValue(const T & value) {_value = value;}
   const T & GetValue() const {return _value;}

private:
   T _value;
   uint8 _op;
};

typedef NumericQueryFilter<bool,    TYPE_BOOL,   QUERY_FILTER_TYPE_BOOL>   BoolQueryFilter;
typedef NumericQueryFilter<double,  TYPE_DOUBLE, QUERY_FILTER_TYPE_DOUBLE> DoubleQueryFilter;
typedef NumericQueryFilter<float,   TYPE_FLOAT,  QUERY_FILTER_TYPE_FLOAT>  FloatQueryFilter;
typedef NumericQueryFilter<int64,   TYPE_INT64,  QUERY_FILTER_TYPE_INT64>  Int64QueryFilter;
typedef NumericQueryFilter<int32,   TYPE_INT32,  QUERY_FILTER_TYPE_INT32>  Int32QueryFilter;
typedef NumericQueryFilter<int16,   TYPE_INT16,  QUERY_FILTER_TYPE_INT16>  Int16QueryFilter;
typedef NumericQueryFilter<int8,    TYPE_INT8,   QUERY_FILTER_TYPE_INT8>   Int8QueryFilter;
typedef NumericQueryFilter<Point,   TYPE_POINT,  QUERY_FILTER_TYPE_POINT>  PointQueryFilter;
typedef NumericQueryFilter<Rect,    TYPE_RECT,   QUERY_FILTER_TYPE_RECT>   RectQueryFilter;

/** Turns type codes and archives into filters. */
class QueryFilterFactory : public RefCountable
{
public:
   QueryFilterFactory() {}
   virtual ~QueryFilterFactory() {}

   /** A new filter in its default state for the type code; null for a code this factory does not handle. */
   virtual Ref<QueryFilter> CreateQueryFilter(uint32 typeCode) const = 0;

   /** The filter an archive describes, or null when the archive is unknown, malformed or nested too deeply. */
   Ref<QueryFilter> CreateQueryFilter(const Message & archive) const;
};

/** The built-in factory: the seventeen filter classes above. */
class NorvexQueryFilterFactory : public QueryFilterFactory
{
public:
   NorvexQueryFilterFactory() {}
   virtual Ref<QueryFilter> CreateQueryFilter(uint32 typeCode) const;
   using QueryFilterFactory::CreateQueryFilter;
};

/** The custom factory when one is installed, else the built-in one. */
Ref<QueryFilterFactory> GetGlobalQueryFilterFactory();
/** Installs a custom factory; a null Ref returns to the built-in one. */
void SetGlobalQueryFilterFactory(const Ref<QueryFilterFactory> & factory);

}  // namespace norvex

#endif
