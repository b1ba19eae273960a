// The vocabulary of the client protocol that every client of the storage
// server speaks: command codes (what a client sends), result codes (what the
// server sends back), the field and parameter names, the privilege bits, the
// central-state fields that the server program writes for the storage
// sessions, and the fields of the node-tree messages.
//
// Codes are four-character uint32 values (first character most significant).
// Names are NUL-terminated literals, used unchanged on the wire.
#ifndef NORVEX_STORAGEREFLECTCONSTANTS_H
#define NORVEX_STORAGEREFLECTCONSTANTS_H

#include "util/NorvexDefs.h"

namespace norvex {

/** Command codes: a message whose what lies in [PR_COMMAND_BEGIN, PR_COMMAND_END] is a command. */
enum : uint32 {
   PR_COMMAND_BEGIN               = 0x21506330,  // '!Pc0' (reserved itself)
   PR_COMMAND_SETPARAMETERS       = 0x21506331,  // '!Pc1'
   PR_COMMAND_GETPARAMETERS       = 0x21506332,  // '!Pc2'
   PR_COMMAND_REMOVEPARAMETERS    = 0x21506333,  // '!Pc3'
   PR_COMMAND_SETDATA             = 0x21506334,  // '!Pc4'
   PR_COMMAND_GETDATA             = 0x21506335,  // '!Pc5'
   PR_COMMAND_REMOVEDATA          = 0x21506336,  // '!Pc6'
   PR_COMMAND_JETTISONRESULTS     = 0x21506337,  // '!Pc7'
   PR_COMMAND_INSERTORDEREDDATA   = 0x21506338,  // '!Pc8'
   PR_COMMAND_PING                = 0x21506339,  // '!Pc9'
   PR_COMMAND_KICK                = 0x2150633A,  // '!Pc:'
   PR_COMMAND_ADDBANS             = 0x2150633B,  // '!Pc;'
   PR_COMMAND_REMOVEBANS          = 0x2150633C,  // '!Pc<'
   PR_COMMAND_BATCH               = 0x2150633D,  // '!Pc='
   PR_COMMAND_NOOP                = 0x2150633E,  // '!Pc>'
   PR_COMMAND_REORDERDATA         = 0x2150633F,  // '!Pc?'
   PR_COMMAND_ADDREQUIRES         = 0x21506340,  // '!Pc@'
   PR_COMMAND_REMOVEREQUIRES      = 0x21506341,  // '!PcA'
   PR_COMMAND_RESERVED_0x42       = 0x21506342,  // '!PcB' (reserved)
   PR_COMMAND_GETDATATREES        = 0x21506343,  // '!PcC'
   PR_COMMAND_JETTISONDATATREES   = 0x21506344,  // '!PcD'
   PR_COMMAND_END                 = 0x21506351   // '!PcQ': last code of the command range (reserved)
};

/** Result codes: the what of the messages the server sends to a client. */
enum : uint32 {
   PR_RESULT_PARAMETERS           = 0x21507231,  // '!Pr1'
   PR_RESULT_DATAITEMS            = 0x21507232,  // '!Pr2'
   PR_RESULT_ERRORUNIMPLEMENTED   = 0x21507233,  // '!Pr3'
   PR_RESULT_INDEXUPDATED         = 0x21507234,  // '!Pr4'
   PR_RESULT_PONG                 = 0x21507235,  // '!Pr5'
   PR_RESULT_ERRORACCESSDENIED    = 0x21507236,  // '!Pr6'
   PR_RESULT_DATATREES            = 0x21507237   // '!Pr7'
};

/** True when the what code lies in the command range. */
constexpr bool IsStorageCommandCode(uint32 what) { return what >= PR_COMMAND_BEGIN && what <= PR_COMMAND_END; }

// ---- field and parameter names ----
constexpr const char PR_NAME_KEYS[]                     = "!SnKy";   // strings: node path patterns (batch: messages)
constexpr const char PR_NAME_FILTERS[]                  = "!SnFl";   // messages: query-filter archives paired with the keys
constexpr const char PR_NAME_REMOVED_DATAITEMS[]        = "!SnRd";   // strings: paths of removed nodes
constexpr const char PR_NAME_SUBSCRIBE_PREFIX[]         = "SUBSCRIBE:";  // parameter name prefix of a subscription
constexpr uint32     PR_NAME_SUBSCRIBE_PREFIX_LENGTH    = 10;
constexpr const char PR_NAME_REFLECT_TO_SELF[]          = "!Self";
constexpr const char PR_NAME_DISABLE_SUBSCRIPTIONS[]    = "!Dsub";
constexpr const char PR_NAME_MAX_UPDATE_MESSAGE_ITEMS[] = "!MxUp";   // int32
constexpr const char PR_NAME_REPLY_ENCODING[]           = "!Enc";    // int32
constexpr const char PR_NAME_PRIVILEGE_BITS[]           = "!Priv";   // int32, set by the server only
constexpr const char PR_NAME_SUBSCRIBE_QUIETLY[]        = "!SnQs";   // in PR_COMMAND_SETPARAMETERS
constexpr const char PR_NAME_SET_QUIETLY[]              = "!SnQ2";   // in PR_COMMAND_SETDATA
constexpr const char PR_NAME_REMOVE_QUIETLY[]           = "!SnQ3";   // in PR_COMMAND_REMOVEDATA
constexpr const char PR_NAME_TREE_REQUEST_ID[]          = "!TRid";   // string: data-tree request ID
constexpr const char PR_NAME_SESSION_ROOT[]             = "!Root";   // string: path of the session's own node
constexpr const char PR_NAME_SERVER_VERSION[]           = "!Msv";    // string
constexpr const char PR_NAME_SERVER_MEM_AVAILABLE[]     = "!Mav";    // int64
constexpr const char PR_NAME_SERVER_MEM_USED[]          = "!Mus";    // int64
constexpr const char PR_NAME_SERVER_MEM_MAX[]           = "!Mmx";    // int64
constexpr const char PR_NAME_SERVER_UPTIME[]            = "!Mup";    // int64, microseconds
constexpr const char PR_NAME_MAX_NODES_PER_SESSION[]    = "!Mns";    // int64 in parameters, int32 in the central state
constexpr const char PR_NAME_REJECTED_MESSAGE[]         = "!Rjct";   // message: the rejected command
constexpr const char PR_NAME_SESSION[]                  = "session"; // string: replaced by the sender's session ID

/** The server version reported in "!Msv". */
constexpr const char PR_SERVER_VERSION_STRING[]         = "3.20";

/** Default of "!MxUp": most field names per update message. */
constexpr uint32 PR_DEFAULT_MAX_UPDATE_MESSAGE_ITEMS = 50;

// ---- privileges ("!Priv" bits; central-state pattern fields "priv0" .. "priv3") ----
enum {
   PR_PRIVILEGE_KICK = 0,          // PR_COMMAND_KICK
   PR_PRIVILEGE_ADDBANS,           // PR_COMMAND_ADDBANS, PR_COMMAND_ADDREQUIRES
   PR_PRIVILEGE_REMOVEBANS,        // PR_COMMAND_REMOVEBANS, PR_COMMAND_REMOVEREQUIRES
   PR_PRIVILEGE_ALL,               // pattern field "priv3": every bit
   PR_NUM_PRIVILEGE_PATTERNS
};
/** printf format of the central-state privilege pattern fields ("priv0" .. "priv3"). */
constexpr const char PR_PRIVILEGE_PATTERN_FIELD_FORMAT[] = "priv%i";

/** Central-state pointer field through which the storage sessions share one node tree. */
constexpr const char SRS_SHARED_DATA[] = "srs_shared";

// ---- node-tree messages (PR_RESULT_DATATREES) ----
constexpr const char PR_NAME_NODE_TREE_DATA[]  = "data";   // message: the node's payload
constexpr const char PR_NAME_NODE_TREE_INDEX[] = "index";  // message: "!SnKy" = indexed children's names in order
constexpr const char PR_NAME_NODE_TREE_KIDS[]  = "kids";   // message: one message field per child

// ---- index edit texts in PR_RESULT_INDEXUPDATED ("%c%lu:%s" with the operation character) ----
constexpr char INDEX_OP_ENTRYINSERTED = 'i';
constexpr char INDEX_OP_ENTRYREMOVED  = 'r';
constexpr char INDEX_OP_CLEARED       = 'c';   // sent alone as "c"

// ---- limits on what one client can make the server do ----
/** Most levels of PR_COMMAND_BATCH inside PR_COMMAND_BATCH that are executed. */
constexpr uint32 PR_MAX_BATCH_NESTING_DEPTH = 16;
/** Most clauses below the session node that a node path created by a client may have. */
constexpr uint32 PR_MAX_NODE_DEPTH_BELOW_SESSION = 256;

}  // namespace norvex

#endif
