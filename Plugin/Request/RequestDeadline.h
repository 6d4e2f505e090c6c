/**
 * One time budget for all the web-service exchanges that one decision of the
 * filter or one route call makes. The entry point opens a Scope on its
 * thread; the first exchange made inside it starts the budget (the transfer
 * timeout of that exchange), and every later exchange of the same scope gets
 * only what is left of it. Once it has run out, the remaining exchanges are
 * not attempted. Outside a scope each exchange has its own full timeout.
 * The scope also counts its exchanges, so that one request cannot make more
 * than a given number of them.
 *
 * Thread-safe by construction: the state is thread-local, and the host runs
 * each filter call and each route call on one thread from start to end.
 * Scopes nest: an inner scope leaves the budget of the outer one in place.
 */
#pragma once

#include <chrono>

namespace VantiroPlugins
{
  class RequestDeadline
  {
  public:
    typedef std::chrono::steady_clock Clock;

    class Scope
    {
    public:
      Scope();
      ~Scope();

      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;
    };

    /**
     * The time that an exchange about to start may take: timeout outside a
     * scope; inside one, the rest of the budget (started now at timeout if
     * this is its first exchange). False when the budget has run out.
     */
    static bool Reserve(std::chrono::milliseconds& allowed, std::chrono::milliseconds timeout);

    /**
     * Counts one more exchange of the scope: false, without counting it, once
     * maximum exchanges were counted (maximum 0: no limit). isFirstRefusal is
     * true for the first false of the scope only. Outside a scope always true.
     */
    static bool CountExchange(unsigned int maximum, bool& isFirstRefusal);

    /** Whether an exchange of the thread's scope was not sent for the limit of CountExchange. */
    static bool HasReachedExchangeLimit();

    /** Notes that an exchange of the thread's scope was sent and got no answer. */
    static void NoteUnanswered();

    /** Whether one was, in the thread's scope. */
    static bool HasUnanswered();

    /** Whether the thread is inside a scope whose budget has run out. */
    static bool HasExpired();

    /** The point in time when the budget runs out; false outside a scope or
     *  before its first exchange. */
    static bool GetDeadline(Clock::time_point& deadline);
  };
}
