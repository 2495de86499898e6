// The process-wide contact-lock map: one asynchronous mutex per contact identity key, created on
// first use and never removed, serialising every load–modify–save of that contact's offline
// channel within this process. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/async_mutex.h"
#include "quorlan/identity.h"

namespace quorlan::app {

using AsyncMutex = net::AsyncMutex;
using AsyncLockGuard = net::AsyncLockGuard;

// The shared mutex of one contact.
AsyncMutex& contact_lock(const PublicIdentity& contact_key);

// Awaits the contact's mutex and returns the guard that releases it.
boost::asio::awaitable<AsyncLockGuard> lock_contact(const PublicIdentity& contact_key);

}  // namespace quorlan::app
