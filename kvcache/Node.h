// The doubly linked list of cache entries.
#pragma once

#include <cstdint>
#include <string>

// One cached entry. Owned by the List it is in; moved between places in the
// list as the same object, so pointers to it stay valid until the list frees it.
class Node {
 public:
  std::string key;
  std::string value;
  char dirty_type;    // 0 when made, 1 once added, 2 once overwritten; nothing reads it
  int32_t frequency;  // access count: 1 when made, raised by the LFU policy on each hit
  Node* prev;         // neighbour on the front side; null at the front
  Node* next;         // neighbour on the rear side; null at the rear

  Node(std::string key, std::string value);
};

// Invariants, kept by every operation: front and rear are both null or both
// set; front->prev and rear->next are null; a->next == b exactly when
// b->prev == a; a one-node list has front == rear. The list owns its nodes:
// it allocates them in push_front/push_rear and frees them in
// remove/remove_last. Not thread-safe: the owning cache's mutex guards it.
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
  // Re-sorts a node whose frequency the caller has just raised: it moves
  // frontwards past every node with a strictly lower count and stops behind
  // the first one with an equal or higher count.
  void shift(Node* node);

 private:
  // Takes a node of this list out of the chain, leaving its own links as they were.
  void unlink(Node* node);

  Node* front;
  Node* rear;
};
