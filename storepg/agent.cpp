/*
 * Decodes one request body, passes it to the engine by its operation code, and frames the reply. A
 * connect request makes the engine once through the factory and asks it to connect; any other
 * operation before that fails with kNotConnected. Arguments are read in wire order through Reader,
 * and its bad flag turns a short request into kBadArgument after the dispatch. Sizes and ranges of
 * reads, writes and definitions are checked before the engine sees them.
 */
#include "storepg/agent.h"

#include "store/sqlite_store.h"  // kMaxCounts
#include "store/wire.h"

namespace store::agent {

namespace {

using store::wire::Op;

// Identifier halves travel as 32-bit integers and are cut to 16 bits here. A short request yields
// 0,0 and sets the reader's bad flag.
store::Ident ident(store::wire::Reader& r) {
  store::Ident id;
  id.n1 = static_cast<int16_t>(r.i32());
  id.n2 = static_cast<int16_t>(r.i32());
  return id;
}

// kOk when the range lies inside the spectrum's extent, else the engine's failure (no such
// spectrum) or a kOutOfRange failure naming the channels asked and those the spectrum has.
int32_t in_extent(store::Backend& db, store::Ident id, int32_t first, int32_t count,
                  int32_t first2, int32_t count2) {
  store::Extent e;
  const int32_t s = db.extent(id, e);
  // The extent lookup comes first, so a missing spectrum reports its own failure rather than a
  // range one.
  return s != store::kOk ? s : store::check_range(e, first, count, first2, count2);
}

}  // namespace

std::string Session::answer(const std::string& body, bool& done) {
  store::wire::Reader r(body);
  // An empty body reads as op 0 with the bad flag set, so it always ends as the malformed-request
  // failure below.
  const Op op = static_cast<Op>(r.u8());
  int32_t s = store::kOk;
  store::wire::Writer res;
  if (op == Op::kConnect) {
    const std::string conninfo = r.str();
    // The engine is made only on the first connect; later connect texts are ignored and the same
    // engine is asked to connect again.
    if (!db_) db_ = make_(conninfo);
    s = db_->connect();
  } else if (!db_) {
    s = store::fail(store::kNotConnected, "not connected to a store");
  } else {
    switch (op) {
      case Op::kDisconnect: db_->disconnect(); break;
      case Op::kRelease: db_->release(); break;
      case Op::kFind: {
        store::Ident id;
        s = db_->find(r.str(), id);
        // The identifier is written even when find fails, but on failure only the status and text
        // are sent, so these results are dropped.
        res.i32(id.n1).i32(id.n2);
        break;
      }
      case Op::kRename: {
        const store::Ident id = ident(r);
        s = db_->rename(id, r.str());
        break;
      }
      case Op::kExtent: {
        store::Extent e;
        s = db_->extent(ident(r), e);
        res.i32(e.first).i32(e.count).i32(e.first2).i32(e.count2).i32(e.extra);
        break;
      }
      case Op::kExtremes: {
        int32_t lo = 0, hi = 0;
        s = db_->extremes(ident(r), lo, hi);
        res.i32(lo).i32(hi);
        break;
      }
      case Op::kSetExtremes: {
        const store::Ident id = ident(r);
        const int32_t lo = r.i32(), hi = r.i32();
        s = db_->set_extremes(id, lo, hi);
        break;
      }
      case Op::kRead: {
        const store::Ident id = ident(r);
        const int32_t first = r.i32(), count = r.i32(), first2 = r.i32(), count2 = r.i32();
        // Rows count as 1 for a one-dimensional range: count 100 with count2 0 gives 100 counts,
        // and count 4 with count2 3 gives 12. The product is 64-bit, so large counts cannot
        // overflow before the kMaxCounts check.
        const int64_t n = static_cast<int64_t>(count) * (count2 > 0 ? count2 : 1);
        if (count < 0 || count2 < 0 || n > store::kMaxCounts) {
          s = store::fail(store::kBadArgument, "a read of " + std::to_string(n) + " counts");
          break;
        }
        // The extent check runs before buf_ is sized, so a request naming absent channels never
        // allocates its counts.
        s = in_extent(*db_, id, first, count, first2, count2);
        if (s != store::kOk) break;
        buf_.assign(static_cast<size_t>(n), 0);
        s = db_->read(id, first, count, first2, count2, buf_.data());
        res.counts(buf_.data(), buf_.size());
        break;
      }
      case Op::kWrite: {
        const store::Ident id = ident(r);
        const int32_t first = r.i32(), count = r.i32(), first2 = r.i32(), count2 = r.i32();
        // The array carries its own length, which must equal the range's product exactly; a
        // mismatch is refused before the engine is called.
        const std::vector<int32_t> v = r.counts();
        if (count < 0 || count2 < 0 ||
            static_cast<int64_t>(v.size()) !=
                static_cast<int64_t>(count) * (count2 > 0 ? count2 : 1)) {
          s = store::fail(store::kBadArgument, "a write whose counts do not match its range");
          break;
        }
        s = in_extent(*db_, id, first, count, first2, count2);
        if (s == store::kOk) s = db_->write(id, first, count, first2, count2, v.data());
        break;
      }
      case Op::kDefine: {
        store::Extent e;
        e.first = r.i32();
        e.count = r.i32();
        e.first2 = r.i32();
        e.count2 = r.i32();
        e.extra = r.i32();
        const int64_t n = static_cast<int64_t>(e.count) * (e.count2 > 0 ? e.count2 : 1);
        if (e.count < 0 || e.count2 < 0 || n > store::kMaxCounts) {
          s = store::fail(store::kBadArgument, "a spectrum of " + std::to_string(n) + " counts");
          break;
        }
        store::Ident id;
        s = db_->define(e, r.str(), id);
        res.i32(id.n1).i32(id.n2);
        break;
      }
      case Op::kGetText: {
        const store::Ident id = ident(r);
        const auto field = static_cast<store::TextField>(r.i32());
        const int32_t number = r.i32();
        std::string text;
        s = db_->get_text(id, field, number, text);
        res.str(text);
        break;
      }
      case Op::kSetText: {
        const store::Ident id = ident(r);
        const auto field = static_cast<store::TextField>(r.i32());
        const int32_t number = r.i32();
        s = db_->set_text(id, field, number, r.str());
        break;
      }
      case Op::kGetAcquisition: {
        store::Acquisition a;
        s = db_->get_acquisition(ident(r), a);
        store::wire::put(res, a);
        break;
      }
      case Op::kSetAcquisition: {
        const store::Ident id = ident(r);
        store::Acquisition a;
        store::wire::get(r, a);
        // The engine is called only when every field decoded; otherwise s stays kOk until the
        // malformed check below replaces it.
        if (!r.bad()) s = db_->set_acquisition(id, a);
        break;
      }
      case Op::kGetWidth: {
        store::WidthCalibration w;
        s = db_->get_width(ident(r), w);
        store::wire::put(res, w);
        break;
      }
      case Op::kSetWidth: {
        const store::Ident id = ident(r);
        store::WidthCalibration w;
        store::wire::get(r, w);
        if (!r.bad()) s = db_->set_width(id, w);
        break;
      }
      case Op::kGetCurve: {
        store::EfficiencyCurve c;
        s = db_->get_curve(r.str(), c);
        res.str(c.name).str(c.json);
        break;
      }
      case Op::kPutCurve: {
        store::EfficiencyCurve c;
        c.name = r.str();
        c.json = r.str();
        const bool replace = r.u8() != 0;
        if (!r.bad()) s = db_->put_curve(c, replace);
        break;
      }
      case Op::kCurveNames: {
        std::vector<std::string> names;
        s = db_->curve_names(names);
        res.i32(static_cast<int32_t>(names.size()));
        for (const std::string& n : names) res.str(n);
        break;
      }
      case Op::kRemoveCurve: s = db_->remove_curve(r.str()); break;
      default: s = store::fail(store::kBadArgument, "an unknown request to the store agent");
    }
  }
  // Runs after the dispatch and overrides whatever status it produced, so a truncated request
  // always answers as malformed.
  if (r.bad()) s = store::fail(store::kBadArgument, "a malformed request to the store agent");
  store::wire::Writer head;
  head.i32(s);
  std::string framed;
  // On failure the reply is the status and last_error's text only; anything gathered in res is not
  // sent.
  if (s != store::kOk) {
    head.str(store::last_error());
    framed = head.frame();
  } else {
    // Status, then the results: one frame.
    const std::string a = head.frame(), b = res.frame();
    // Both frames carry their own 4-byte length, so those are stripped and one length covers the
    // joined bodies. A status of 4 bytes plus a find's 8 gives length 12.
    const uint32_t n = static_cast<uint32_t>(a.size() - 4 + b.size() - 4);
    framed.assign(4, '\0');
    for (int i = 0; i < 4; ++i) framed[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    framed += a.substr(4) + b.substr(4);
  }
  // Set for any disconnect request, so the agent's loop stops after this reply.
  done = op == Op::kDisconnect;
  return framed;
}

}  // namespace store::agent
