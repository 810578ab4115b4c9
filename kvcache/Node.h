// The doubly linked list of cache entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// One cached entry. Owned by the List it is in; moved between places in the
// list as the same object, so pointers to it stay valid until the list frees it.
class Node {
 public:
  std::string key;
  std::string value;
  char dirty_type;    // 0 when made, 1 once added, 2 once overwritten; nothing reads it
  int32_t frequency;  // access count: 1 when made, raised by the LFU policy on each hit up to its largest value
  Node* prev;         // neighbour on the front side; null at the front
  Node* next;         // neighbour on the rear side; null at the rear

  Node(std::string key, std::string value);
};

// Invariants, kept by every operation: front and rear are both null or both
// set; front->prev and rear->next are null; a->next == b exactly when
// b->prev == a; a one-node list has front == rear. The list owns its nodes:
// it allocates them in push_front/push_rear and frees them in
// remove/remove_last. Not thread-safe: the owning cache's mutex guards it.
//
// Order of counts: frequency never rises from front to rear, so the nodes of
// one count stand together, in one run, and within a run by when each node
// reached that count (the latest at the rear). firstOfCount maps the count of
// every run but the front one to the run's first node, and holds no other
// count; the front run's first node is front itself, so that a push or a move
// to the front among equal counts needs no change to it. Every operation that
// links, unlinks or moves a node keeps firstOfCount so. The order is kept by
// its users: the least-frequently-used policy with push_rear (a new node's
// count, 1, is the lowest) and shift after raising one count by one; the
// least-recently-used policy never raises a count, and with all counts equal
// push_front and pop_push_front keep it too. Code that sets counts in any
// other way keeps them falling from front to rear and calls recount() before
// the next operation.
class List {
 public:
  List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List();

  bool isEmpty() const;
  Node* last() const;   // the rear node, null when empty
  Node* first() const;  // the front node, null when empty

  Node* push_front(std::string key, std::string value);
  Node* push_rear(std::string key, std::string value);
  // Moves a node of this list to the front.
  void pop_push_front(Node* node);
  // Frees the rear node; nothing happens on an empty list.
  void remove_last();
  // Unlinks and frees a node of this list.
  void remove(Node* node);
  // Re-sorts a node whose frequency the caller has just raised by one, or
  // left as it was at its largest value: it moves frontwards past every node
  // with a strictly lower count and stops behind the first one with an equal
  // or higher count. Those lower nodes are the ones of its old count in front
  // of it, so its new place is right in front of the first of them, found in
  // constant time through first_of().
  void shift(Node* node);

  // The first (frontmost) node of `count`, null when no node has that count.
  Node* first_of(int32_t count) const;
  // The number of counts in the list, one per run.
  std::size_t runs() const;
  // Rebuilds firstOfCount from the nodes' counts in one walk, for code that
  // set counts other than by shift's raise of one.
  void recount();

 private:
  // Takes a node of this list out of the chain, leaving its own links as they were.
  void unlink(Node* node);
  // Links a node that is in no chain in directly in front of `place`.
  void link_in_front_of(Node* node, Node* place);
  // Before a node of count `count` is unlinked or moved: when it is the first
  // of its run, the next node of that count takes over, or the count goes.
  void leave_run(Node* node, int32_t count);
  // After a node is linked in at its place: it is the first of its run when
  // the node in front of it has another count (or there is none).
  void join_run(Node* node);

  Node* front;
  Node* rear;
  std::unordered_map<int32_t, Node*> firstOfCount;  // does not own the nodes
};
