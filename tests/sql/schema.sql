-- The three tables of the access-control database that kavrel reads and
-- writes, as the tests, the benchmark and the demo create them.
CREATE TABLE orvo_tag (
  tag_id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tag_name VARCHAR(255) NOT NULL,
  tag_colour INT NOT NULL DEFAULT 0,
  tag_description VARCHAR(255) NOT NULL DEFAULT '',
  last_changed_on DATETIME NULL,
  last_changed_by VARCHAR(64) NULL,
  KEY orvo_tag_name (tag_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE orvo_access_point (
  access_point_id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  access_point_name VARCHAR(255) NOT NULL DEFAULT '',
  access_point_location POINT NOT NULL,
  SPATIAL KEY orvo_access_point_location (access_point_location)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE orvo_tag_access_point (
  tag_id BIGINT NOT NULL,
  access_point_id BIGINT NOT NULL,
  PRIMARY KEY (tag_id, access_point_id),
  KEY orvo_tag_access_point_ap (access_point_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
