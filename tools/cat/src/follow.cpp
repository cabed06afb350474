#include "follow.h"

#include <thread>
#include <utility>

namespace tavik::cat {

void Follower::add(std::filesystem::path path, std::string name,
                   std::unique_ptr<Source> source) {
  Target target;
  target.path = std::move(path);
  target.name = std::move(name);
  if (source != nullptr) {
    if (source->file() == nullptr) {
      return;  // compressed, or no file: nothing more will come
    }
    target.id = source->file()->file().id();
    target.source = std::move(source);
  }
  targets.push_back(std::move(target));
}

void Follower::drain(Source& source, bool live) {
  while (!out->closed() && source.next(live)) {
    if (filters->accepts(source.record())) {
      writers->write(source.record(), out->buffer());
      out->flushIfFull();
    }
  }
}

void Follower::reopen(Target& target) {
  if (target.source != nullptr) {
    // What the old file still had, with a last line that has no newline.
    drain(*target.source, true);
    drain(*target.source, false);
    target.source->finish();
    target.source.reset();
  }
  std::error_code error;
  std::unique_ptr<Source> source =
      Source::open(target.path, target.name, choice, *reports, error);
  if (source == nullptr) {
    // Tried again at each poll; said once for each reason, and not at all
    // for a name that is gone for a moment.
    if (error != std::errc::no_such_file_or_directory &&
        error.message() != target.lastError) {
      target.lastError = error.message();
      reports->unreadable(target.name, target.lastError);
    }
    target.id = {};
    return;
  }
  if (source->file() == nullptr) {
    return;  // compressed meanwhile: not a file to follow
  }
  target.lastError.clear();
  target.id = source->file()->file().id();
  target.source = std::move(source);
  drain(*target.source, true);
}

void Follower::poll(Target& target) {
  if (target.source != nullptr) {
    drain(*target.source, true);
  }
  const platform::FileId now = platform::fileIdOf(target.path);
  if (!now.known) {
    return;  // moved away, and none new yet: the old file may still grow
  }
  if (target.source != nullptr && now == target.id) {
    const FileInput& input = *target.source->file();
    if (input.file().size() >= input.offset()) {
      return;
    }
  }
  reopen(target);
}

void Follower::run(std::chrono::milliseconds interval,
                   const std::function<bool()>& stop) {
  constexpr std::chrono::milliseconds kStep{20};
  while (!stop() && !out->closed()) {
    for (Target& target : targets) {
      poll(target);
    }
    out->flush();
    for (auto waited = std::chrono::milliseconds(0);
         waited < interval && !stop(); waited += kStep) {
      std::this_thread::sleep_for(kStep);
    }
  }
  for (Target& target : targets) {
    if (target.source != nullptr) {
      target.source->finish();
    }
  }
  out->flush();
}

}  // namespace tavik::cat
