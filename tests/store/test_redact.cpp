// Connection strings in messages: everything but the password, whatever the case of its
// keyword; a text that cannot be read as a connection string and names a password is not
// shown at all.
#include <gtest/gtest.h>

#include "store/admin.h"

namespace {

TEST(Redact, PasswordsAreHiddenWhateverTheCaseOrForm) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"host=h port=5 user=u password=s3cret dbname=d", "host=h port=5 user=u password=*** dbname=d"},
      {"host=h PASSWORD=s3cret dbname=d", "host=h PASSWORD=*** dbname=d"},
      {"host=h Password = 's3 cret' dbname=d", "host=h Password = *** dbname=d"},
      {"postgresql://u:s3cret@h:5/d?password=s3cret&sslmode=require",
       "postgresql://u:***@h:5/d?password=***&sslmode=require"},
      {"POSTGRESQL://u:s3cret@h/d?PassWord=s3cret", "POSTGRESQL://u:***@h/d?PassWord=***"},
      {"host=h dbname=d", "host=h dbname=d"},
      {"host=h password='s3cret", "*** (not shown: it cannot be read as key=value pairs and names a password)"},
      {"host=h s3cret-passphrase", "*** (not shown: it cannot be read as key=value pairs and names a password)"},
      {"just-a-name", "just-a-name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::redact_conninfo(c.in), c.out) << c.in;
    EXPECT_EQ(store::redact_conninfo(c.in).find("s3cret"), std::string::npos) << c.in;
  }
}

}  // namespace
