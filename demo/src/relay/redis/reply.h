// A Redis reply as an owned value (hiredis frees its own reply objects once a callback returns).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct redisReply;

namespace quorlan::relay::redis {

struct Reply {
  enum class Type { string, array, integer, nil, status, error };
  Type type = Type::nil;
  std::string str;  // string, status and error replies
  long long integer = 0;
  std::vector<Reply> elements;

  bool is_error() const { return type == Type::error; }
};

Reply to_reply(const redisReply& reply);

}  // namespace quorlan::relay::redis
