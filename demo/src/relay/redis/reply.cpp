/*
 * Deep-copies a hiredis reply, nested arrays included, into a Reply that shares no memory with it.
 */
#include "relay/redis/reply.h"

#include <hiredis/hiredis.h>

namespace quorlan::relay::redis {

Reply to_reply(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING: out.type = Reply::Type::string; break;
    case REDIS_REPLY_STATUS: out.type = Reply::Type::status; break;
    case REDIS_REPLY_ERROR: out.type = Reply::Type::error; break;
    case REDIS_REPLY_INTEGER: out.type = Reply::Type::integer; break;
    case REDIS_REPLY_ARRAY: out.type = Reply::Type::array; break;
    // Real nils land here, and so does any type not listed above, whose text and elements are
    // dropped.
    default: out.type = Reply::Type::nil; break;
  }
  if (out.type == Reply::Type::string || out.type == Reply::Type::status || out.type == Reply::Type::error) {
    // Copied by length, since a string may hold zero bytes: queue entries end in a raw blob.
    out.str.assign(r.str, r.len);
  }
  out.integer = r.integer;
  if (out.type == Reply::Type::array) {
    out.elements.reserve(r.elements);
    for (std::size_t i = 0; i < r.elements; ++i) {
      // A null element becomes a nil Reply, so later elements keep their index.
      out.elements.push_back(r.element[i] ? to_reply(*r.element[i]) : Reply{});
    }
  }
  return out;
}

}  // namespace quorlan::relay::redis
