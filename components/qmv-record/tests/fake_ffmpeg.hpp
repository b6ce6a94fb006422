#pragma once

// A shell script standing in for ffmpeg: it records every call's arguments
// and acts out the recorder's runs. A recording run's behaviour is picked by
// the last path segment of the stream address:
//   A, B, X, P, R, L  write 4096 bytes of that letter and exit 0 (B
//            probes as HEVC, X cannot be merged, P loses a packet in the
//            merge, R replays the same packets every time, L is merged into
//            a link to the data rather than a file)
//   N        writes 4096 bytes, then fails as on a full disk
//   D        writes 4096 bytes, puts a folder where the disk check writes
//            its probe file, then fails
//   U        writes 4096 bytes that the packet count cannot read
//   Q        writes 4096 bytes, then waits for one byte on its input
//   E        writes nothing and waits for one byte on its input
//   S        writes 4096 bytes, then hangs, ignoring its input (with a
//            folder where a disk check would write, so that one would fail)
//   H        as S, but an interrupt makes it write the 4096 bytes it holds
//            and exit 255, as ffmpeg stuck in its input reader does
//   W        writes 4096 bytes, another 4096 four seconds later, and exits 0
//            two seconds after that
//   F        fails at once with an error line holding an address
//   Z        exits 0 having written nothing
// Every byte a run reads from its input is logged to "stdin.log" in its folder.

#include <sys/wait.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qmv/record/types.hpp"
#include "qmv/test/fake_tool.hpp"

namespace qmv::record::test {

inline std::filesystem::path write_fake_ffmpeg(const std::filesystem::path& dir) {
  std::string body = qmv::test::record_args_command(dir / "calls");
  body += "log=" + qmv::test::shell_quote((dir / "stdin.log").string()) + "\n";
  body += R"SH(
last=; prev=; in=
for a; do
  [ "$prev" = "-i" ] && in=$a
  prev=$a; last=$a
done
case " $* " in
  *" -version "*) exit 0 ;;
  *" framecrc "*)
    size=$(wc -c < "$in")
    kind=$(head -c1 "$in")
    [ "$kind" = U ] && exit 1
    echo "#tb 0: 1/4"
    echo "#media_type 0: video"
    if [ "$kind" = B ]; then echo "#codec_id 0: hevc"; else echo "#codec_id 0: h264"; fi
    # Each file's packets have prints of their own: no run repeats another.
    # R runs replay one stretch: their packets all print alike.
    sum=$(printf %s "$in" | cksum | cut -d' ' -f1)
    [ "$kind" = R ] && sum=7
    i=0
    while [ $i -lt $((size / 256)) ]; do
      printf '0, %d, %d, 1, 256, 0x%08x\n' $i $i $(((sum + i) % 4294967296))
      i=$((i + 1))
    done
    exit 0 ;;
  *" concat "*)
    dir=$(dirname "$in")
    : > "$last"
    for f in $(sed "s/^file '\(.*\)'\$/\1/" "$in"); do
      case "$(head -c1 "$dir/$f")" in
        X) echo "Invalid data found at http://cdn.example/x.ts" >&2; exit 1 ;;
        P) head -c 3072 "$dir/$f" >> "$last" ;;
        L) cat "$dir/$f" >> "$last.data"; ln -sf "$last.data" "$last" ;;
        *) cat "$dir/$f" >> "$last" ;;
      esac
    done
    exit 0 ;;
esac
# A recording run describes its input as ffmpeg does, with levels.
echo "[info]   Duration: N/A, start: 0.000000, bitrate: N/A" >&2
fill() { head -c 4096 /dev/zero | tr '\0' "$1" > "$last"; }
case "${in##*/}" in
  A|B|X|P|R|L) fill "${in##*/}"; exit 0 ;;
  W) fill A; sleep 4; head -c 4096 /dev/zero | tr '\0' A >> "$last"; sleep 2; exit 0 ;;
  N) fill A; echo "[error] Error writing trailer: No space left on device" >&2; exit 1 ;;
  D) fill A; mkdir "$(dirname "$last")/write_test"; echo "[error] I/O error" >&2; exit 1 ;;
  U) fill U; exit 0 ;;
  Q) fill A; c=$(dd bs=1 count=1 2>/dev/null); echo "got:$c" >> "$log"; exit 0 ;;
  E) c=$(dd bs=1 count=1 2>/dev/null); echo "got:$c" >> "$log"; exit 0 ;;
  S) fill A; mkdir "$(dirname "$last")/write_test"; exec sleep 60 ;;
  H) trap 'head -c 4096 /dev/zero | tr "\0" A >> "$last"; exit 255' INT
     fill A; mkdir "$(dirname "$last")/write_test"
     while :; do sleep 1 & wait $!; done ;;
  F) echo "[error] Server returned 404 Not Found for http://cdn.example/live" >&2; exit 1 ;;
  Z) exit 0 ;;
esac
exit 9
)SH";
  return qmv::test::write_script(dir, "ffmpeg", body);
}

// True when this process has no child left, running or unreaped: every
// ffmpeg run ended with the call that started it.
inline bool no_child_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

inline Stream fake_stream(const std::string& behaviour) {
  return Stream{"http://127.0.0.1:9/" + behaviour, StreamKind::flv, {}};
}

inline Live live_with(const std::vector<std::string>& behaviours) {
  Live live{.is_live = true, .title = "The Title", .nickname = "Nick"};
  for (const auto& b : behaviours) live.streams.push_back(fake_stream(b));
  return live;
}

// A lookup that answers from a script, then "not live"; it counts its calls.
struct ScriptedLookup {
  std::mutex mu;
  std::deque<LookupOutcome> script;
  int calls = 0;

  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

inline Resolver scripted(std::shared_ptr<ScriptedLookup> s) {
  return [s](const CancelToken&) {
    std::lock_guard lock(s->mu);
    ++s->calls;
    if (s->script.empty()) return LookupOutcome::not_live();
    auto next = std::move(s->script.front());
    s->script.pop_front();
    return next;
  };
}

}  // namespace qmv::record::test
