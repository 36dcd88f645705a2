/*
 * Defines the one instance of each shared record and the two routines that put them in their
 * starting state. reset_state zeroes the numeric records and then calls start_state, which selects
 * engine 1 and loads the keyword tables as runs of 8-character names.
 */
#include "specfit/state.h"

#include <cstring>

#include "specfit/background.h"

namespace specfit {

Bgcom1 bgcom1;
Bgcom2 bgcom2;
Chnmk1 chnmk1;
Chnmk2 chnmk2;
Spdata spdata;
Nrmfac nrmfac;
Wgtcom wgtcom;
Work work;
Chol chol;
Fit1 fit1;
Fit2 fit2;
Parms parms;
Index index;
Shapes shapes;
Guest guest;
Rsult1 rsult1;
Rsult2 rsult2;
Rsult3 rsult3;
Rsult4 rsult4;
Outxt1 outxt1;
Outxt2 outxt2;
Spec spec;
Sfile sfile;
Engcom engcom;

namespace {

template <class R>
void zero(R& r) {
  std::memset(static_cast<void*>(&r), 0, sizeof r);
}

// The text literal must be exactly one byte longer than the field, or the template will not match.
// Its terminating zero is dropped. For example, "compute lightpen" is 16 characters and fills
// cennames[16].
template <size_t N>
void load(char (&field)[N], const char (&text)[N + 1]) {
  std::memcpy(field, text, N);
}

}  // namespace

// spec, sfile, chol and the text records are not zeroed here. start_state reloads the text
// records.
void reset_state() {
  zero(bgcom1);
  zero(bgcom2);
  zero(chnmk1);
  zero(chnmk2);
  zero(spdata);
  zero(nrmfac);
  zero(wgtcom);
  zero(work);
  zero(fit1);
  zero(fit2);
  zero(parms);
  zero(index);
  zero(shapes);
  zero(guest);
  zero(rsult1);
  zero(rsult2);
  zero(rsult3);
  zero(rsult4);
  zero(engcom);
  start_state();
}

void start_state() {
  engcom.engine = 1;
  static_assert(sizeof outxt1.bgnames == kBackgroundNames.size());
  std::memcpy(outxt1.bgnames, kBackgroundNames.data(), kBackgroundNames.size());
  load(outxt1.cennames, "compute lightpen");
  load(outxt1.pknames, "none    gauss   skewgaus");
  load(outxt1.wgtnames, "none    count   equal   equalcon");
  // warntext is filled with blanks rather than zeros, so that a run without a peak-fit warning
  // carries blank text.
  std::memset(outxt1.warntext, ' ', sizeof outxt1.warntext);
  load(outxt2.flagnames, "none    yes     full    trouble ");
  load(outxt2.shpnames, "differensame    keep    type    ");
}

}  // namespace specfit
