// The base of every call handler the workers drive: a heap object whose
// address is its completion-queue tag.
#pragma once

enum CallStatus { CREATE = 0, PROCESS = 1, FINISH = 2 };

class CallData {
 public:
  // Advances the handler on a successful event of its own.
  virtual void Proceed() = 0;
  // Handlers are deleted through this base by the worker when an event of
  // theirs failed (a cancelled request at shutdown, a reply that could not
  // go out): such a call gets no further step.
  virtual ~CallData() = default;
};
