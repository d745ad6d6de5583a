/*
 * Runs work on the thread of GLib's default main context: post hands GLib a heap copy of the
 * function as a one-shot idle source, freed by free_posted. post_after gives each timeout a Later
 * holding its owner and id, so live_ maps only timeouts still pending; cancel_post and the
 * destructor remove those, and GLib's destroy notify deletes the Later.
 */
#include "platform/framework/gtk/glib_dispatch.h"

#include <glib.h>

#include <utility>

namespace brimtala::framework {
namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

struct GlibDispatch::Later {
  GlibDispatch* owner;
  uint64_t id;
  std::function<void()> fn;
};

GlibDispatch::~GlibDispatch() {
  for (auto& [id, source] : live_) g_source_remove(source);
}

void GlibDispatch::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

uint64_t GlibDispatch::post_after(unsigned ms, std::function<void()> fn) {
  uint64_t id = next_++;
  auto* later = new Later{this, id, std::move(fn)};
  live_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, reinterpret_cast<GSourceFunc>(&fire),
                                 later, [](gpointer p) { delete static_cast<Later*>(p); });
  return id;
}

void GlibDispatch::cancel_post(uint64_t id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  g_source_remove(it->second);
  live_.erase(it);
}

int GlibDispatch::fire(void* p) {
  auto* later = static_cast<Later*>(p);
  // Erased before fn runs, so a later cancel_post of this id, even from inside fn, finds nothing
  // and removes no source twice.
  later->owner->live_.erase(later->id);
  later->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace brimtala::framework
