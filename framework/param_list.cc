// Parameter lists: short chains of children in insertion order, searched by name
// without regard to letter case.
#include <strings.h>

#include <cstdlib>
#include <new>

#include "framework/param.h"

kv_list_c::kv_list_c(kv_list_c* parent) : kv_parameter_c(take_param_id(), "list", nullptr) {
  init_list(nullptr);
  attach_to(parent);
}

kv_list_c::kv_list_c(kv_list_c* parent, const char* name) : kv_parameter_c(take_param_id(), name, nullptr) {
  init_list(nullptr);
  attach_to(parent);
}

kv_list_c::kv_list_c(kv_list_c* parent, const char* name, const char* title)
    : kv_parameter_c(take_param_id(), name, nullptr) {
  init_list(title);
  attach_to(parent);
}

kv_list_c::kv_list_c(kv_list_c* parent, const char* name, const char* title, kv_parameter_c** init_list)
    : kv_parameter_c(take_param_id(), name, nullptr) {
  this->init_list(title);
  attach_to(parent);
  if (init_list)
    for (kv_parameter_c** p = init_list; *p; p++) add(*p);
}

void kv_list_c::init_list(const char* title) {
  set_type(KVT_LIST);
  head_ = tail_ = nullptr;
  size = 0;
  choice_ = 1;
  title_ = dup_text(title ? title : "");
}

kv_list_c::~kv_list_c() {
  remove_all();
  free(title_);
}

void kv_list_c::attach(kv_parameter_c* child) {
  [[maybe_unused]] kv_list_c* parent = this;
  KV_ASSERT(parent->get_type() == KVT_LIST);
  bool owned = child->parent_ == this;
  // References may share a name with a child; a second own child may not.
  if (owned && child_named(child->name_)) {
    kv_assert_module()->log_panic("parameter '%s' already exists in list '%s'", child->name_, name_);
    return;
  }
  link_t* link = new (std::nothrow) link_t{child, nullptr, owned};
  if (!link) {
    kv_assert_module()->log_panic("kv_list_c::add(): malloc() failed");
    return;
  }
  if (tail_)
    tail_->next = link;
  else
    head_ = link;
  tail_ = link;
  size++;
}

void kv_list_c::add(kv_parameter_c* child) {
  if (child) attach(child);
}

void kv_list_c::disown(const kv_parameter_c* child) {
  for (link_t* l = head_; l; l = l->next)
    if (l->param == child) l->owned = false;
}

void kv_list_c::set_parent(kv_list_c* newparent) {
  if (parent_) {
    kv_assert_module()->log_panic(
        "kv_list_c::set_parent: changing from one parent to another is not supported");
  }
  if (!newparent) return;
  KV_ASSERT(newparent->get_type() == KVT_LIST);
  // The old parent keeps only a reference: one owner deletes the node.
  if (parent_) parent_->disown(this);
  parent_ = newparent;
  newparent->attach(this);
}

void kv_list_c::set_title(const char* text) {
  free(title_);
  title_ = dup_text(text ? text : "");
  options_ = 0;
  choice_ = 1;
}

kv_list_c* kv_list_c::duplicate() {
  kv_list_c* copy = new kv_list_c(nullptr, name_, title_);
  copy->options_ = options_;
  copy->choice_ = 1;
  for (link_t* l = head_; l; l = l->next) copy->add(l->param);
  return copy;
}

kv_parameter_c* kv_list_c::child_at(int index) {
  KV_ASSERT(index >= 0 && index < size);
  if (index < 0) return nullptr;
  link_t* l = head_;
  for (int i = 0; l && i < index; i++) l = l->next;
  return l ? l->param : nullptr;
}

kv_parameter_c* kv_list_c::child_named(const char* name) {
  if (!name) return nullptr;
  for (link_t* l = head_; l; l = l->next)
    if (strcasecmp(l->param->name_, name) == 0) return l->param;
  return nullptr;
}

void kv_list_c::reset() {
  for (link_t* l = head_; l; l = l->next) l->param->reset();
}

void kv_list_c::remove_all() {
  link_t* l = head_;
  head_ = tail_ = nullptr;
  size = 0;
  while (l) {
    link_t* next = l->next;
    if (l->owned) delete l->param;
    delete l;
    l = next;
  }
}

void kv_list_c::remove_child(const char* name) {
  if (!name) return;
  link_t* prev = nullptr;
  for (link_t* l = head_; l; prev = l, l = l->next) {
    if (strcasecmp(l->param->name_, name) != 0) continue;
    if (prev)
      prev->next = l->next;
    else
      head_ = l->next;
    if (tail_ == l) tail_ = prev;
    size--;
    if (l->owned) delete l->param;
    delete l;
    return;
  }
}
