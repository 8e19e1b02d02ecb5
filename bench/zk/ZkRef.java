// The reference figure: exists + getData round trips of the official Java client over TLS.
// Arguments: connect string, client key+certificate PEM, CA PEM, user:password, node path,
// warm-up pairs, measured pairs. Prints "pairs_per_sec=<n>".
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;
import org.apache.zookeeper.Watcher;
import org.apache.zookeeper.ZooKeeper;
import org.apache.zookeeper.client.ZKClientConfig;

public class ZkRef {
  public static void main(String[] a) throws Exception {
    ZKClientConfig cfg = new ZKClientConfig();
    cfg.setProperty("zookeeper.client.secure", "true");
    cfg.setProperty("zookeeper.clientCnxnSocket", "org.apache.zookeeper.ClientCnxnSocketNetty");
    cfg.setProperty("zookeeper.ssl.keyStore.location", a[1]);
    cfg.setProperty("zookeeper.ssl.keyStore.type", "PEM");
    cfg.setProperty("zookeeper.ssl.trustStore.location", a[2]);
    cfg.setProperty("zookeeper.ssl.trustStore.type", "PEM");
    CountDownLatch up = new CountDownLatch(1);
    ZooKeeper zk = new ZooKeeper(a[0], 10000, e -> {
      if (e.getState() == Watcher.Event.KeeperState.SyncConnected) up.countDown();
    }, cfg);
    up.await();
    zk.addAuthInfo("digest", a[3].getBytes(StandardCharsets.UTF_8));
    String path = a[4];
    int warm = Integer.parseInt(a[5]), n = Integer.parseInt(a[6]);
    for (int i = 0; i < warm; i++) {
      zk.exists(path, false);
      zk.getData(path, false, null);
    }
    long t0 = System.nanoTime();
    for (int i = 0; i < n; i++) {
      zk.exists(path, false);
      zk.getData(path, false, null);
    }
    double secs = (System.nanoTime() - t0) / 1e9;
    System.out.println("pairs_per_sec=" + (long) (n / secs));
    zk.close();
  }
}
