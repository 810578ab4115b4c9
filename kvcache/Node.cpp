#include "kvcache/Node.h"

#include <cassert>
#include <utility>

Node::Node(std::string key, std::string value)
    : key(std::move(key)), value(std::move(value)), dirty_type(0), frequency(1), prev(nullptr), next(nullptr) {}

List::List() : front(nullptr), rear(nullptr) {}

List::~List() {
  while (!isEmpty()) remove_last();
}

bool List::isEmpty() const { return rear == nullptr; }

Node* List::last() const { return rear; }

Node* List::first() const { return front; }

Node* List::push_front(std::string key, std::string value) {
  Node* node = new Node(std::move(key), std::move(value));
  if (front == nullptr && rear == nullptr) {
    front = rear = node;
  } else {
    node->next = front;
    front->prev = node;
    front = node;
  }
  join_run(node);
  return node;
}

Node* List::push_rear(std::string key, std::string value) {
  Node* node = new Node(std::move(key), std::move(value));
  if (front == nullptr && rear == nullptr) {
    front = rear = node;
  } else {
    rear->next = node;
    node->prev = rear;
    rear = node;
  }
  join_run(node);
  return node;
}

void List::unlink(Node* node) {
  assert(node != nullptr && !isEmpty());
  if (node == front) front = node->next;
  if (node == rear) rear = node->prev;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
}

void List::link_in_front_of(Node* node, Node* place) {
  node->prev = place->prev;
  node->next = place;
  if (place->prev != nullptr) {
    place->prev->next = node;
  } else {
    front = node;
  }
  place->prev = node;
}

void List::leave_run(Node* node, int32_t count) {
  Node* after = node->next;
  if (node->prev == nullptr) {
    // The front run goes on from the next node, or the next node's run
    // becomes the front one, found through front from now on.
    if (after != nullptr && after->frequency != count) firstOfCount.erase(after->frequency);
    return;
  }
  if (node->prev->frequency == count) return;  // not the first of its run
  if (after != nullptr && after->frequency == count) {
    firstOfCount[count] = after;
  } else {
    firstOfCount.erase(count);
  }
}

void List::join_run(Node* node) {
  Node* after = node->next;
  if (node->prev == nullptr) {
    // The node heads the front run now. The run it stands in front of goes
    // on behind it, or stops being the front run and is indexed.
    if (after != nullptr && after->frequency != node->frequency) firstOfCount[after->frequency] = after;
    return;
  }
  if (node->prev->frequency != node->frequency) firstOfCount[node->frequency] = node;
}

void List::pop_push_front(Node* node) {
  if (node == front) return;
  leave_run(node, node->frequency);
  unlink(node);
  node->prev = nullptr;
  node->next = front;
  front->prev = node;
  front = node;
  join_run(node);
}

void List::remove_last() {
  if (isEmpty()) return;
  remove(rear);
}

void List::remove(Node* node) {
  leave_run(node, node->frequency);
  unlink(node);
  delete node;
}

void List::shift(Node* node) {
  const int32_t count = node->frequency;
  if (count <= 1) return;  // 1 is the lowest count: it was not raised
  const int32_t old = count - 1;
  Node* before = node->prev;
  Node* after = node->next;
  if (before == nullptr) {
    // The front passes nobody. When it was raised, the rest of its old run
    // is no longer the front run and is indexed; when it was not, that run
    // already is.
    if (after != nullptr && after->frequency == old) firstOfCount.try_emplace(old, after);
    return;
  }
  if (before->frequency == old) {
    // Behind others of its old count: it passes all of them and stands at the
    // rear of the nodes of its new count, which are right in front of them.
    Node* place = first_of(old);
    assert(place != nullptr && place != node);
    unlink(node);
    link_in_front_of(node, place);
    join_run(node);
    return;
  }
  // The first of its run: of count - 1 when it was raised, passing nobody;
  // of its count when that was left at its largest value, and in place.
  auto first = firstOfCount.find(old);
  if (first == firstOfCount.end() || first->second != node) return;
  // It stays, now the last node of its new count.
  const bool joins = before->frequency == count;
  if (after != nullptr && after->frequency == old) {
    first->second = after;
    if (!joins) firstOfCount.emplace(count, node);
  } else if (joins) {
    firstOfCount.erase(first);
  } else {
    // Alone at its old count and at the new one: the entry changes its count,
    // with no allocation.
    auto entry = firstOfCount.extract(first);
    entry.key() = count;
    firstOfCount.insert(std::move(entry));
  }
}

Node* List::first_of(int32_t count) const {
  if (front != nullptr && front->frequency == count) return front;
  auto it = firstOfCount.find(count);
  return it == firstOfCount.end() ? nullptr : it->second;
}

std::size_t List::runs() const { return firstOfCount.size() + (front != nullptr ? 1 : 0); }

void List::recount() {
  firstOfCount.clear();
  for (Node* node = front; node != nullptr; node = node->next) {
    if (node->frequency != front->frequency) firstOfCount.try_emplace(node->frequency, node);
  }
}
