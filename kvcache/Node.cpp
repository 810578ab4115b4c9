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
  return node;
}

void List::unlink(Node* node) {
  assert(node != nullptr && !isEmpty());
  if (node == front) front = node->next;
  if (node == rear) rear = node->prev;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
}

void List::pop_push_front(Node* node) {
  if (node == front) return;
  unlink(node);
  node->prev = nullptr;
  node->next = front;
  front->prev = node;
  front = node;
}

void List::remove_last() {
  if (isEmpty()) return;
  Node* old = rear;
  unlink(old);
  delete old;
}

void List::remove(Node* node) {
  unlink(node);
  delete node;
}

void List::shift(Node* node) {
  if (node == front) return;
  Node* probe = node->prev;
  unlink(node);
  node->prev = node->next = nullptr;
  // Walk frontwards past strictly lower counts.
  while (probe != nullptr && node->frequency > probe->frequency) {
    if (probe == front) {
      node->next = probe;
      probe->prev = node;
      front = node;
      return;
    }
    probe = probe->prev;
  }
  if (probe == nullptr) return;
  // Insert directly behind the probe.
  node->prev = probe;
  node->next = probe->next;
  if (probe->next != nullptr) {
    probe->next->prev = node;
  } else {
    rear = node;
  }
  probe->next = node;
}
