// A test CA and a server certificate for "server.test" and 127.0.0.1 signed by it (P-256), made by
// openssl in a folder of the test's own: ca.crt, ca.key, server.crt, server.key. The HTTPS tests
// against nginx trust ca.crt only.
#pragma once

#include <string>

#include "command_test_support.h"

namespace server_test_ca {

// "made\n" when every file was written; otherwise what the commands printed.
inline std::string make(const std::string& folder, const std::string& caName) {
    krel_test::write_file(folder + "/ext.cnf",
                          "subjectAltName=DNS:server.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                          "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string commands =
        "cd " + krel_test::shell_quote(folder) + " && openssl req -x509 " + ec +
        "-keyout ca.key -out ca.crt -days 2 -subj " + krel_test::shell_quote("/CN=" + caName) +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req " + ec + "-keyout server.key -out server.csr -subj /CN=server.test 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile ext.cnf 2>/dev/null && echo made";
    return krel_test::run_command(commands).output;
}

} // namespace server_test_ca
